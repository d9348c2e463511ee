#include "secret/secret.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "platform/dataprotect.h"
#include "testing/testing.h"

namespace zek::secret {
namespace {

// Each test keeps its master key in a fresh config folder.
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("XDG_CONFIG_HOME", root_ + "/one"); }
  zek::testing::TempDir tmp_;
  const std::string root_ = tmp_.path();
  zek::testing::EnvGuard env_;
};

TEST_F(SecretTest, RoundTripsAnyText) {
  for (std::string clear : {std::string("sk-ant-api03-abcdefghijklmnop"), std::string("密码\nsecond line\t"),
                            std::string("\0\xff\x80 bytes", 9), std::string(70000, 'k')}) {
    auto p = Protect(clear);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_TRUE(p->starts_with("dpapi:"));
    EXPECT_TRUE(Base64Decode(p->substr(6)));
    EXPECT_EQ(p->find(clear), std::string::npos);
    auto u = Unprotect(*p);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(*u, clear);
    // Protecting again gives another text that opens to the same secret.
    auto p2 = Protect(clear);
    EXPECT_NE(*p2, *p);
    EXPECT_EQ(*Unprotect(*p2), clear);
  }
}

TEST_F(SecretTest, EmptyPassesThroughWithoutAKey) {
  EXPECT_EQ(*Protect(""), "");
  EXPECT_EQ(*Unprotect(""), "");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/one/zek"));
}

TEST_F(SecretTest, UnrecognisedTexts) {
  std::string good = *Protect("sk-secret-value");
  std::string body = good.substr(6);
  for (std::string bad : {std::string("dpapi:"), "DPAPI:" + body, std::string("sk-secret-value"),
                          std::string("dpapi:not base64!"), "dpapi:" + body.substr(0, body.size() - 1),
                          "dpapi: " + body, "dpapi:" + body + "\n", std::string("dpap"), "xdpapi:" + body}) {
    auto r = Unprotect(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), kUnrecognisedCiphertext)) << bad << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), "secret: unrecognised ciphertext");
  }
}

TEST_F(SecretTest, DamagedOrForeignValuesFailWithTheDataProtectionError) {
  std::string clear = "sk-secret-value";
  std::string good = *Protect(clear);
  std::string blob = *Base64Decode(good.substr(6));
  std::vector<std::string> bad;
  for (size_t i : {size_t{0}, size_t{5}, blob.size() / 2, blob.size() - 1}) {
    std::string b = blob;
    b[i] = static_cast<char>(b[i] ^ 0x40);
    bad.push_back("dpapi:" + Base64Encode(b));
  }
  // A changed base64 letter that still decodes.
  std::string letter = good;
  letter[10] = letter[10] == 'A' ? 'B' : 'A';
  bad.push_back(letter);
  for (const auto& b : bad) {
    auto r = Unprotect(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), platform::kDataUndecryptable)) << r.error().Text();
    EXPECT_FALSE(Is(r.error(), kUnrecognisedCiphertext));
    EXPECT_EQ(r.error().Text().find(clear), std::string::npos);
    EXPECT_EQ(r.error().Text().find(b.substr(6)), std::string::npos);
  }

  // Another user's configuration (another XDG_CONFIG_HOME) cannot open it,
  // with or without a key of its own.
  ::setenv("XDG_CONFIG_HOME", (root_ + "/two").c_str(), 1);
  EXPECT_TRUE(Is(Unprotect(good).error(), platform::kDataUndecryptable));
  ASSERT_TRUE(Protect("x"));
  EXPECT_TRUE(Is(Unprotect(good).error(), platform::kDataUndecryptable));
  ::setenv("XDG_CONFIG_HOME", (root_ + "/one").c_str(), 1);
  EXPECT_EQ(*Unprotect(good), clear);
}

TEST(Secret, BackendAndHint) {
  EXPECT_EQ(Backend(), "keyfile");
  struct Case {
    std::string secret, hint;
  };
  for (const auto& c :
       std::vector<Case>{{"", ""}, {"a", "*"}, {"abcd", "****"}, {"abcde", "bcde"}, {"sk-ant-api03-XYZ9", "XYZ9"}}) {
    EXPECT_EQ(Hint(c.secret), c.hint) << c.secret;
  }
}

}  // namespace
}  // namespace zek::secret
