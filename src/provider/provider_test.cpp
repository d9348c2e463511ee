#include "provider/provider.h"

#include <gtest/gtest.h>

#include "provider/catalog.h"

namespace zek::provider {
namespace {

TEST(Parse, AcceptsExactValuesOnly) {
  struct Case {
    const char* name;
    Result<std::string> (*parse)(std::string_view);
    std::string in;
    std::string want_err;  // "" means success
  } cases[] = {
      {"vendor", ParseVendor, "anthropic", ""},
      {"vendor", ParseVendor, "deepseek", ""},
      {"vendor", ParseVendor, "Anthropic", "provider: unknown vendor: \"Anthropic\""},
      {"vendor", ParseVendor, " openai", "provider: unknown vendor: \" openai\""},
      {"vendor", ParseVendor, "", "provider: unknown vendor: \"\""},
      {"channel", ParseChannel, "api", ""},
      {"channel", ParseChannel, "sub", ""},
      {"channel", ParseChannel, "API", "provider: unknown channel: \"API\""},
      {"speed", ParseSpeed, "deep", ""},
      {"speed", ParseSpeed, "turbo", "provider: unknown speed: \"turbo\""},
      {"speed", ParseSpeed, "std\n", "provider: unknown speed: \"std\\n\""},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.in);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.name << " " << c.in;
      EXPECT_EQ(*r, c.in);
    } else {
      ASSERT_FALSE(r) << c.name << " " << c.in;
      EXPECT_EQ(r.error().Text(), c.want_err);
    }
  }
  EXPECT_TRUE(Is(ParseVendor("x").error(), ErrUnknownVendor));
  EXPECT_TRUE(Is(ParseChannel("x").error(), ErrUnknownChannel));
  EXPECT_TRUE(Is(ParseSpeed("x").error(), ErrUnknownSpeed));
}

TEST(Binding, ZeroAndValidate) {
  EXPECT_TRUE((Binding{"", "", "std", ""}).IsZero());
  EXPECT_FALSE((Binding{"", "", "", "acc-1"}).IsZero());

  auto err = Binding{"xai", "", "turbo", ""}.Validate();
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrUnknownSpeed));  // the speed is checked before the model
  err = Binding{"xai", "", "std", ""}.Validate();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "provider: model is empty");
  EXPECT_TRUE(Is((Binding{"Xai", "m", "std", ""}).Validate().error(), ErrUnknownVendor));
  EXPECT_TRUE((Binding{"openai", "gpt56luna", "fast", ""}).Validate());
}

TEST(Binding, JsonAlwaysWritesAllMembers) {
  EXPECT_EQ(json::Write(Binding{}), R"({"vendor":"","model":"","speed":"","accountId":""})");
}

TEST(Vendor, Subscription) {
  for (auto v : AllVendors) EXPECT_EQ(SupportsSubscription(v), v != "deepseek") << v;
  EXPECT_TRUE(SupportsSubscription("unknown"));
}

TEST(Account, ModelDisabledIsExact) {
  Account a;
  a.DisabledModels = {"opus5"};
  EXPECT_TRUE(a.ModelDisabled("opus5"));
  EXPECT_FALSE(a.ModelDisabled("OPUS5"));
}

TEST(Account, JsonForm) {
  Account a;
  a.ID = "a1";
  a.DisabledModels = json::List<std::string>::Empty();
  std::string s = json::Write(a);
  EXPECT_NE(s.find(R"("percent":null)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("disabledModels":[])"), std::string::npos) << s;
  a.Meter.Percent = 42;
  auto back = json::Decode<Account>(json::Write(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
}

}  // namespace
}  // namespace zek::provider
