/*
 * Checks the key probe against a fake vendor server, an address with no listener and a malformed
 * base, then the list parser and the endpoint table directly. In the first test the fake chooses
 * its answer from the text of the key, so each table row selects its scenario through its key. The
 * requests the fake recorded are examined afterwards for the headers that were sent.
 */
#include "engine/apikey.h"
#include "engine/apikey_internal.h"

#include <gtest/gtest.h>

#include "engine/api.h"
#include "engine/probe.h"
#include "engine/vendorfake_test.h"

namespace zek::engine {
namespace {

using testing::AllBases;
using testing::VendorFake;

TEST(KeyCheck, VendorAnswers) {
  // The opening text is 9 bytes and the padding 1,048,576, so a 1 MiB read ends within the spaces
  // and never reaches the model object.
  std::string big = R"({"data":[)" + std::string(1 << 20, ' ') + R"({"id":"x"}]})";
  VendorFake fake([&](net::ServerRequest& req, net::ResponseWriter& w) {
    // An endpoint row sends the key in one of these three headers, so the joined text is whatever
    // that row sent, for example "Bearer notjson".
    std::string key =
        req.headers.Get("x-api-key") + req.headers.Get("x-goog-api-key") + req.headers.Get("Authorization");
    // Tested first, so the keys of the other scenarios must not contain "ok".
    if (key.find("ok") != std::string::npos) {
      if (req.path == "/v1beta/models") {
        (void)w.Write(R"({"models":[{"name":"models/gemini-2.5-pro"},{"name":"models/gemini-flash"},{"name":7}]})");
      } else {
        (void)w.Write(
            R"({"object":"list","data":[{"id":"claude-x","type":"model"},null,{"id":"claude-y"},{"id":"claude-x"}]})");
      }
      return;
    }
    if (key.find("notjson") != std::string::npos) {
      (void)w.Write("<html>hello</html>");
      return;
    }
    if (key.find("nolist") != std::string::npos) {
      (void)w.Write(R"({"items":[]})");
      return;
    }
    if (key.find("big") != std::string::npos) {
      (void)w.Write(big);
      return;
    }
    // Keys that get this far carry the wanted status in their last three characters: "k401"
    // answers 401. Without digits there, std::stoi throws.
    w.WriteHeader(std::stoi(key.substr(key.size() - 3)));
  });
  const Prober prober({.APIBases = AllBases(fake.Base())});
  struct Case {
    std::string vendor, key, state, detail;
    std::vector<std::string> models;
    // True for rows that never see a 200; a 200 without usable ids gives an empty list instead.
    bool null_models = false;
  } cases[] = {
      {"anthropic", " ok ", "logged_in", "HTTP 200 · 3 models", {"claude-x", "claude-y", "claude-x"}},
      {"google", "ok", "logged_in", "HTTP 200 · 2 models", {"gemini-2.5-pro", "gemini-flash"}},
      {"openai", "notjson", "logged_in", "HTTP 200 · 0 models", {}},
      {"xai", "nolist", "logged_in", "HTTP 200 · 0 models", {}},
      {"deepseek", "big", "logged_in", "HTTP 200 · 0 models", {}},
      {"anthropic", "k401", "logged_out", "HTTP 401 · key rejected", {}, true},
      {"anthropic", "k403", "logged_out", "HTTP 403 · key rejected", {}, true},
      {"anthropic", "k429", "unknown", "HTTP 429", {}, true},
      {"anthropic", "k500", "unknown", "HTTP 500", {}, true},
      {"anthropic", "k302", "unknown", "HTTP 302", {}, true},
      {"anthropic", "  ", "logged_out", "empty key", {}, true},
      {"anthropic", "a\r\nX-Evil: 1", "logged_out", "key contains a line break or another control character", {}, true},
      {"mistral", "ok", "unknown", "no API endpoint known for vendor mistral", {}, true},
  };
  for (const auto& c : cases) {
    KeyCheck got = prober.VerifyAPIKey(Ctx(), c.vendor, c.key);
    EXPECT_EQ(got.Vendor, c.vendor);
    EXPECT_EQ(got.State, c.state) << c.vendor << " " << c.key;
    EXPECT_EQ(got.Detail, c.detail) << c.vendor << " " << c.key;
    EXPECT_EQ(got.Models.IsNull(), c.null_models) << c.key;
    // Order and duplicates count: the second "claude-x" must survive.
    EXPECT_EQ(std::vector<std::string>(got.Models.begin(), got.Models.end()), c.models) << c.key;
  }
  // The trimmed key goes out with the table's header and prefix.
  bool saw_bearer = false, saw_version = false;
  for (const auto& r : fake.Requests()) {
    EXPECT_EQ(r.method, "GET");
    if (r.headers.Get("Authorization") == "Bearer notjson") saw_bearer = true;
    // The row's key was " ok ", so finding "ok" here also shows that it was trimmed.
    if (r.headers.Get("x-api-key") == "ok") saw_version = r.headers.Get("anthropic-version") == "2023-06-01";
    // The key with the line break is refused before a request is built, so none of its text may
    // turn up here.
    EXPECT_EQ(r.headers.Get("x-api-key").find("Evil"), std::string::npos);
  }
  EXPECT_TRUE(saw_bearer);
  EXPECT_TRUE(saw_version);
  EXPECT_EQ(json::Write(prober.VerifyAPIKey(Ctx(), "xai", " ")),
            R"({"vendor":"xai","state":"logged_out","detail":"empty key","models":null})");
}

TEST(KeyCheck, NoAnswer) {
  // Port 0 lets the system pick a free port. Dropping the listener then leaves an address that
  // should refuse the connection.
  auto l = net::Listener::Listen("127.0.0.1:0");
  std::string dead = "http://" + (*l)->Addr();
  l->reset();
  const Prober prober({.APIBases = AllBases(dead)});
  KeyCheck got = prober.VerifyAPIKey(Ctx(), "openai", "sk");
  EXPECT_EQ(got.State, "unknown");
  EXPECT_TRUE(got.Detail.starts_with("request failed: Get \"" + dead + "/v1/models\": dial tcp")) << got.Detail;
  EXPECT_TRUE(got.Models.IsNull());

  // The space in the host makes the URL invalid, which must end as unknown and not as a refused
  // key.
  const Prober bad({.APIBases = AllBases("http://bad host")});
  got = bad.VerifyAPIKey(Ctx(), "openai", "sk");
  EXPECT_EQ(got.State, "unknown");
  EXPECT_NE(got.Detail.find("invalid character"), std::string::npos) << got.Detail;
}

TEST(KeyCheck, ListModels) {
  // Covers a plain id, a prefixed name, an empty id that falls back to the name, and an object
  // with neither, which is skipped.
  EXPECT_EQ(ListModels(R"({"data":[{"id":"a"},{"name":"models/b"},{"id":"","name":"c"},{}]})", "data"),
            (json::List<std::string>{"a", "b", "c"}));
  // In order: top level not an object, cut JSON, member not a list, item not an object, member
  // absent.
  for (const char* bad : {"[]", "{", R"({"data":{}})", R"({"data":[1]})", R"({"other":[]})"}) {
    EXPECT_TRUE(ListModels(bad, "data").empty()) << bad;
  }
}

TEST(KeyCheck, EndpointTable) {
  auto t = APIEndpoints(AllBases("https://h"));
  // Comes before the lookups because t[...] would insert a missing row. A new vendor row has to
  // change this count.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t["deepseek"].URL, "https://h/models");
  EXPECT_EQ(t["google"].URL, "https://h/v1beta/models");
  EXPECT_EQ(t["google"].List, "models");
  EXPECT_EQ(t["openai"].Prefix, "Bearer ");
}

}  // namespace
}  // namespace zek::engine
