/*
 * Exercises the configuration functions from the reading of vpn.json to the migration of old
 * hosts. Tests with the fixture write files into a temporary folder, load them, and pass the
 * resulting Config on to TLSConfig, WriteConfig or the protection functions. The endpoints of that
 * Config matter beyond their own checks: they enter the context under which device keys are
 * sealed, so changing one makes a stored key unreadable. Refusals are compared with
 * kInvalidConfiguration in most places, because callers get that one error whatever the cause.
 */
#include "vpnclient/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/codec.h"
#include "net/testca.h"
#include "testing/testing.h"
#include "vpnclient/testutil_test.h"

namespace zek::vpnclient {
namespace {

using testutil::KeyHomeTest;
namespace fs = std::filesystem;

// The smallest file LoadConfig accepts, with the given members added.
std::string MinimalJSON(const std::string& extra = "") {
  // The extra members go in without a leading comma or braces, since the comma is added here.
  // There is no fixed certificate, so the enrolment endpoint is what makes the file acceptable.
  return R"({"endpoint":"https://gw.example.test","enrollment_endpoint":"https://enroll.example.test",)"
         R"("product":"zek","installed_version":"1.0.0")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Adds file helpers to the key-home fixture, whose temporary folder and environment the tests
// share.
class ConfigTest : public KeyHomeTest {
 protected:
  std::string Write(const std::string& body, const std::string& name = "vpn.json") {
    std::string p = tmp_ / name;
    zek::testing::WriteFile(p, body);
    return p;
  }
  // The body lands in tmp_ as vpn.json, so a relative name such as "ca.pem" in it resolves to
  // tmp_/ca.pem.
  Result<Config> Load(const std::string& body) { return LoadConfig(Write(body)); }
};

TEST_F(ConfigTest, SizeLimitIsOneMebibyte) {
  std::string body = MinimalJSON();
  body.resize(kConfigLimit, ' ');  // white space after the value is fine
  EXPECT_TRUE(Load(body));
  // Byte 1048577 is only white space and the value ended long before, so the limit must count the
  // whole text and not just the value.
  body.push_back(' ');
  EXPECT_TRUE(Is(Load(body).error(), kInvalidConfiguration));
}

TEST_F(ConfigTest, StrictReadingRefusesTheFile) {
  // In order: a repeated member, an unknown one at the top, an unknown one inside a device, a
  // second value, trailing text, a cut value and no value. The cut at 40 bytes falls inside the
  // name of the second member.
  const std::string cases[] = {
      R"({"endpoint":"https://a.test","endpoint":"https://b.test","enrollment_endpoint":"https://e.test","product":"p","installed_version":"1"})",
      MinimalJSON(R"("colour":"blue")"),
      MinimalJSON(R"("devices":{"a":{"encrypted_key":"x","spare":1}})"),
      MinimalJSON() + " {}",
      MinimalJSON() + "x",
      MinimalJSON().substr(0, 40),
      "",
  };
  for (const auto& body : cases) {
    auto c = Load(body);
    // Stops here on an unexpected success, because the next line may read an error only from a
    // failed result.
    ASSERT_FALSE(c) << body;
    EXPECT_TRUE(Is(c.error(), kInvalidConfiguration)) << body;
  }
}

TEST(DecodeJSON, NestingDeeperThan64IsRefused) {
  // Depth 64 makes 128 bytes and depth 65 makes 130, both far below the limit of 1024, so only the
  // nesting can decide the outcome.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  json::Value v;
  EXPECT_TRUE(DecodeJSON(std::string_view(nested(64)), 1024, v));
  EXPECT_TRUE(Is(DecodeJSON(std::string_view(nested(65)), 1024, v).error(), kInvalidConfiguration));
  // The limit applies to a source read in pieces too.
  std::string text = R"({"a":1})";
  size_t off = 0;
  // Hands out at most three bytes a call, so the seven-byte text arrives as 3, 3 and 1, then 0 for
  // the end. A reader that took the first short piece for the whole text would fail here.
  ReadFn read = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min<size_t>({n, 3, text.size() - off});
    std::memcpy(buf, text.data() + off, k);
    off += k;
    return k;
  };
  EXPECT_TRUE(Is(DecodeJSON(read, 6, v).error(), kInvalidConfiguration));
  // The source must be rewound, as the refused read has already moved the offset. Limit 6 is one
  // byte short of the text and limit 7 fits it exactly.
  off = 0;
  EXPECT_TRUE(DecodeJSON(read, 7, v));
}

TEST(Endpoint, BaseURLRule) {
  // Accepted rows also fix the normal form: the scheme becomes lower case, a lone slash goes,
  // brackets stay around an IPv6 literal, and port 443 is kept although it is the default. Among
  // the refused rows, a query mark with nothing after it still counts as a query, and a colon
  // needs a port.
  struct Case {
    std::string url;
    std::string want;  // "" when refused
  } cases[] = {
      {"https://gw.example.test", "https://gw.example.test"},
      {"https://gw.example.test/", "https://gw.example.test"},
      {"HTTPS://gw.example.test:8443", "https://gw.example.test:8443"},
      {"https://[::1]:443", "https://[::1]:443"},
      {"https://gw.example.test/api", ""},
      {"https://gw.example.test?x=1", ""},
      {"https://gw.example.test/?", ""},
      {"https://gw.example.test#top", ""},
      {"http://gw.example.test", ""},
      {"https://user@gw.example.test", ""},
      {"https://", ""},
      {"https://gw.example.test:", ""},
      {"gw.example.test", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseEndpoint(c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(u) << c.url;
      EXPECT_TRUE(Is(u.error(), kInvalidConfiguration));
    } else {
      ASSERT_TRUE(u) << c.url;
      EXPECT_EQ(BaseText(*u), c.want);
    }
  }
}

TEST_F(ConfigTest, LoadChecks) {
  // The key is measured after base64 decoding: 32 bytes pass and 31 do not, although both texts
  // are valid base64.
  const std::string good_pub = Base64Encode(std::string(32, 'k'));
  // Rows come in pairs where possible, an accepted value beside a refused one that differs in a
  // single point, so that a failure names the rule. In the last row the endpoint is loopback but
  // the enrolment address is not, which shows that the legacy sign-in binds both.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {MinimalJSON(), true},
      {R"({"endpoint":"https://gw.example.test","cert_file":"c.pem","key_file":"k.pem","product":"p","installed_version":"1"})",
       true},
      // Neither a fixed certificate nor enrolment.
      {R"({"endpoint":"https://gw.example.test","product":"p","installed_version":"1"})", false},
      // A certificate without its key.
      {MinimalJSON(R"("cert_file":"c.pem")"), false},
      {R"({"endpoint":"https://gw.example.test","enrollment_endpoint":"https://e.test","product":"","installed_version":"1"})",
       false},
      {MinimalJSON(R"("connection_mode":"proxy")"), true},
      {MinimalJSON(R"("connection_mode":"tunnel")"), false},
      {MinimalJSON(R"("driver_backend":"wintun")"), true},
      {MinimalJSON(R"("driver_backend":"tap")"), false},
      {MinimalJSON(R"("release_public_key":")" + good_pub + "\""), true},
      {MinimalJSON(R"("release_public_key":")" + Base64Encode(std::string(31, 'k')) + "\""), false},
      {MinimalJSON(R"("publisher_sha256":")" + std::string(64, 'a') + "\""), true},
      {MinimalJSON(R"("publisher_sha256":")" + std::string(64, 'A') + "\""), false},
      {MinimalJSON(R"("enrollment_endpoint":"https://e.test/enroll")"), false},
      // The legacy sign-in only for loopback IP literals, even when a name
      // resolves to loopback.
      {R"({"allow_legacy_test_login":true,"endpoint":"https://127.0.0.1:9443","cert_file":"c","key_file":"k","product":"p","installed_version":"1"})",
       true},
      {R"({"allow_legacy_test_login":true,"endpoint":"https://localhost:9443","cert_file":"c","key_file":"k","product":"p","installed_version":"1"})",
       false},
      {R"({"allow_legacy_test_login":true,"endpoint":"https://[::1]:9443","enrollment_endpoint":"https://10.0.0.1","product":"p","installed_version":"1"})",
       false},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.body);
    EXPECT_EQ(cfg.has_value(), c.ok) << c.body;
    if (!cfg) {
      EXPECT_TRUE(Is(cfg.error(), kInvalidConfiguration));
    }
  }

  std::string devices;
  // The bound is inclusive on purpose: with kMaxDevices at 32 the loop builds acct0 to acct32,
  // which is 33 devices and one too many.
  for (size_t i = 0; i <= kMaxDevices; i++) {
    devices += (i ? "," : "") + fmt::format(R"("acct{}":{{"encrypted_key":"x"}})", i);
  }
  EXPECT_FALSE(Load(MinimalJSON(R"("devices":{)" + devices + "}")));
}

TEST_F(ConfigTest, RelativeCertificatePathsResolveBesideTheFile) {
  std::string sub = tmp_ / "conf";
  fs::create_directories(sub);
  // The test creates none of the three files named, so a successful load also shows that loading
  // only resolves the paths and leaves opening them to later steps.
  zek::testing::WriteFile(sub + "/vpn.json",
                          MinimalJSON(R"("ca_file":"roots.pem","cert_file":"/abs/c.pem","key_file":"k/key.pem")"));
  // Whatever the current folder.
  auto old = fs::current_path();
  // From the root folder, a path wrongly taken from the current folder would come out as
  // "/roots.pem" and not match.
  fs::current_path("/");
  auto c = LoadConfig(sub + "/vpn.json");
  // Restored before the first assertion, because a failing ASSERT_TRUE returns at once and would
  // leave later tests running in the root folder.
  fs::current_path(old);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CAFile, sub + "/roots.pem");
  EXPECT_EQ(c->CertFile, "/abs/c.pem");
  EXPECT_EQ(c->KeyFile, sub + "/k/key.pem");
}

TEST_F(ConfigTest, TLSSettingsFromTheFile) {
  auto ca = std::move(*net::TestCA::New());
  auto client = *ca->Issue({.common_name = "device-1", .client = true});
  zek::testing::WriteFile(tmp_ / "ca.pem", ca->cert_pem());
  zek::testing::WriteFile(tmp_ / "notpem.pem", "hello");
  zek::testing::WriteFile(tmp_ / "c.pem", client.cert_pem);
  zek::testing::WriteFile(tmp_ / "k.pem", client.key_pem);

  // This record has roots and an enrolment endpoint but no client certificate; the variants below
  // are copies of it with one aspect changed.
  Config cfg = *Load(MinimalJSON(R"("ca_file":"ca.pem")"));
  // No certificate file and no credential: enrolment still needs TLS.
  auto t = TLSConfig(cfg);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_FALSE(t->client_certificate);
  EXPECT_EQ(t->server_name, "gw.example.test");

  // With neither a certificate nor a place to obtain one, the settings are refused instead of
  // being built without a client certificate.
  Config no_enrol = cfg;
  no_enrol.EnrollmentEndpoint.clear();
  EXPECT_TRUE(Is(TLSConfig(no_enrol).error(), kInvalidConfiguration));

  Config fixed = *Load(MinimalJSON(R"("ca_file":"ca.pem","cert_file":"c.pem","key_file":"k.pem")"));
  t = TLSConfig(fixed);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->client_certificate);

  // An enrolled device: its certificate and its protected key.
  Config enrolled = cfg;
  enrolled.Account = "alice";
  // The key can be sealed with cfg although enrolled is what gets used: the context takes the two
  // endpoints, equal in both records, and the account passed as an argument.
  enrolled.Devices["alice"] = {.EncryptedKey = *ProtectPassword(client.key_pem, DeviceKeyContext(cfg, "alice")),
                               .Certificate = client.cert_pem};
  t = TLSConfig(enrolled);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->client_certificate);
  // The key sealed for another account does not open for this one.
  enrolled.Devices["bob"] = enrolled.Devices["alice"];
  enrolled.Account = "bob";
  EXPECT_TRUE(Is(TLSConfig(enrolled).error(), kInvalidConfiguration));

  // Unusable roots must be an error. Falling back to the system roots would silently widen the set
  // of accepted issuers.
  for (std::string roots : {"notpem.pem", "missing.pem"}) {
    Config bad = cfg;
    bad.CAFile = tmp_ / roots;
    EXPECT_TRUE(Is(TLSConfig(bad).error(), kInvalidConfiguration)) << roots;
  }
}

TEST_F(ConfigTest, WriteIsIndentedAndAtomic) {
  Config c = *Load(MinimalJSON());
  c.ConnectionMode = "proxy";
  c.Devices["alice"] = {.EncryptedKey = "dpapi-v1:AAAA"};
  std::string path = tmp_ / "out.json";
  ASSERT_TRUE(WriteConfig(path, c));
  // Comparing the full text pins member order, indentation and the final line feed. It also shows
  // the two kinds of empty member: ca_file is written as "", while account, marked kOmitEmpty, is
  // left out.
  EXPECT_EQ(zek::testing::ReadFile(path),
            "{\n"
            "  \"endpoint\": \"https://gw.example.test\",\n"
            "  \"ca_file\": \"\",\n"
            "  \"cert_file\": \"\",\n"
            "  \"key_file\": \"\",\n"
            "  \"product\": \"zek\",\n"
            "  \"release_public_key\": \"\",\n"
            "  \"installed_version\": \"1.0.0\",\n"
            "  \"installed_sequence\": 0,\n"
            "  \"publisher_sha256\": \"\",\n"
            "  \"msi_product_code\": \"\",\n"
            "  \"proxy_ipv6\": false,\n"
            "  \"enrollment_endpoint\": \"https://enroll.example.test\",\n"
            "  \"devices\": {\n"
            "    \"alice\": {\n"
            "      \"encrypted_key\": \"dpapi-v1:AAAA\"\n"
            "    }\n"
            "  },\n"
            "  \"connection_mode\": \"proxy\"\n"
            "}\n");
  // The file holds protected keys, so only its owner may read or write it.
  EXPECT_EQ(zek::testing::ModeOf(path), 0600u);
  // The written file must pass the same checks as one written by hand. The placeholder key does
  // not matter here, since loading does not open protected values.
  EXPECT_TRUE(LoadConfig(path));

  // A target that cannot be replaced stays as it was, with no temporary
  // file left beside it.
  std::string dir_target = tmp_ / "taken";
  fs::create_directories(dir_target + "/inside");
  EXPECT_TRUE(Is(WriteConfig(dir_target, c).error(), kInvalidConfiguration));
  EXPECT_TRUE(fs::is_directory(dir_target + "/inside"));
  // Temporary files are made beside the target, so tmp_ is the folder where a leftover would show.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".conf-")) << e.path();
  }
}

TEST_F(ConfigTest, ProtectedValuesAreBoundToTheirPlace) {
  Config cfg = *Load(MinimalJSON());
  std::string ctx = DeviceKeyContext(cfg, "alice");
  auto v = ProtectPassword("device key", ctx);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->starts_with("dpapi-v1:"));
  EXPECT_EQ(*UnprotectPassword(*v, ctx), "device key");

  Config moved = cfg;
  moved.Endpoint = "https://gw2.example.test";
  // Each context differs from the right one in a single part: the account, the endpoint, or the
  // purpose word that the session context adds at the end.
  const std::string wrong[] = {DeviceKeyContext(cfg, "bob"), DeviceKeyContext(moved, "alice"),
                               SessionContext(cfg, "alice")};
  for (const auto& other : wrong) EXPECT_TRUE(Is(UnprotectPassword(*v, other).error(), kInvalidConfiguration));
  // The prefix is nine characters long, so substr(9) keeps the real payload and only the prefix is
  // wrong. The other two rows have an empty payload and one that is not base64.
  for (const std::string& bad :
       std::vector<std::string>{"dpapi-v1:", "DPAPI-V1:" + v->substr(9), "dpapi-v1:@@@@", "dpapi:" + v->substr(9)}) {
    EXPECT_TRUE(Is(UnprotectPassword(bad, ctx).error(), kInvalidConfiguration)) << bad;
  }
  // Secrets must have 1 to 65536 bytes; the three lines test zero, one above the maximum and the
  // maximum itself.
  EXPECT_FALSE(ProtectPassword("", ctx));
  EXPECT_FALSE(ProtectPassword(std::string(65537, 'x'), ctx));
  EXPECT_TRUE(ProtectPassword(std::string(65536, 'x'), ctx));

  // DevicePrivateKey rebuilds the context from the account and the record, so the same credential
  // opens with cfg and fails once the endpoint has moved.
  DeviceCredential cred{.EncryptedKey = *v};
  EXPECT_EQ(*DevicePrivateKey("alice", cred, cfg), "device key");
  EXPECT_TRUE(Is(DevicePrivateKey("alice", cred, moved).error(), kInvalidConfiguration));
}

// A value sealed once under a checked-in key keeps opening: the label and
// the purpose words of the entropy must never change.
TEST_F(ConfigTest, CheckedInValueStillOpens) {
  fs::create_directories(tmp_ / "fixed/zek");
  fs::permissions(tmp_ / "fixed", fs::perms::owner_all);
  fs::permissions(tmp_ / "fixed/zek", fs::perms::owner_all);
  zek::testing::WriteFile(tmp_ / "fixed/zek/master.key",
                          zek::testing::ReadFile(ZEK_TESTDATA_DIR + "/fixture-master.key"), 0600);
  // Must come before the key is opened, so that the master key is looked up under the fixture
  // folder and not in the one set up by the base class.
  env_.Set("XDG_CONFIG_HOME", tmp_ / "fixed");
  Config cfg;
  // Both endpoints and the name "alice" are part of the sealed value's context. Editing any of
  // them makes the fixture unreadable.
  cfg.Endpoint = "https://gw.example.test";
  cfg.EnrollmentEndpoint = "https://enroll.example.test";
  DeviceCredential cred{.EncryptedKey = zek::testing::ReadFile(ZEK_TESTDATA_DIR + "/fixture-device-key.txt")};
  auto key = DevicePrivateKey("alice", cred, cfg);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, "fixture device key");
}

TEST_F(ConfigTest, MigrateRetiredDomains) {
  Config cfg = *Load(MinimalJSON());
  // Set so that the first call can show that a remembered password survives when no host is
  // retired; the second call expects it to be cleared.
  cfg.RememberPassword = true;
  cfg.EncryptedPassword = "dpapi-v1:x";
  auto same = MigrateRetiredDomains(cfg);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  // Config has no equality operator, so the written JSON stands in for a comparison of every
  // member.
  EXPECT_EQ(json::Write(same->config), json::Write(cfg));

  // The host differs in case and carries a port and a trailing slash: it must still match, keep
  // 8443 and lose the slash.
  cfg.Endpoint = "https://VPN.rud.net:8443/";
  cfg.EnrollmentEndpoint = "https://id.vyrid.io";
  // Sealed only after both endpoints were set, because the contexts are computed from them;
  // sealing earlier would give values that the migration could not open.
  cfg.Devices["alice"] = {.EncryptedSession = *ProtectPassword("session", SessionContext(cfg, "alice")),
                          .EncryptedKey = *ProtectPassword("key", DeviceKeyContext(cfg, "alice")),
                          .Certificate = "CERT"};
  auto m = MigrateRetiredDomains(cfg);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->changed);
  EXPECT_EQ(m->config.Endpoint, "https://gw.zoraz.ai:8443");
  EXPECT_EQ(m->config.EnrollmentEndpoint, "https://id.vyr.team");
  EXPECT_FALSE(m->config.RememberPassword);
  EXPECT_EQ(m->config.EncryptedPassword, "");
  const auto& cred = m->config.Devices["alice"];
  EXPECT_EQ(cred.EncryptedSession, "");
  EXPECT_EQ(cred.Certificate, "CERT");
  // Opened with the migrated record, which works only if the key was sealed again for the new
  // endpoints.
  EXPECT_EQ(*DevicePrivateKey("alice", cred, m->config), "key");

  // A key that does not open leaves the record as given.
  cfg.Devices["bob"] = {.EncryptedKey = "dpapi-v1:AAAA"};
  auto failed = MigrateRetiredDomains(cfg);
  EXPECT_TRUE(Is(failed.error(), kInvalidConfiguration));
  cfg.Endpoint = "http://vpn.rud.net";
  EXPECT_TRUE(Is(MigrateRetiredDomains(cfg).error(), kInvalidConfiguration));
}

}  // namespace
}  // namespace zek::vpnclient
