// The secure-network configuration file (vpn.json): its record, the strict
// reader every JSON input of the client goes through, loading with checks,
// the gateway base-URL rule, the TLS settings built from the file, the
// atomic writer, the rewrite of retired service hosts, and the protected
// values ("dpapi-v1:" + base64) in which device keys and identity sessions
// are kept.
//
// Every failure here is kInvalidConfiguration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "net/tls.h"
#include "net/url.h"
#include "vpnclient/errors.h"

namespace zek::vpnclient {

// One enrolled device of an account.
struct DeviceCredential {
  std::string EncryptedSession;  // protected identity session
  std::string EncryptedKey;      // protected PKCS#8 PEM of the device's P-256 key
  std::string Certificate;       // PEM of the last enrolment

  static constexpr auto JsonFields() {
    return std::tuple{json::F("encrypted_session", &DeviceCredential::EncryptedSession, json::kOmitEmpty),
                      json::F("encrypted_key", &DeviceCredential::EncryptedKey),
                      json::F("certificate", &DeviceCredential::Certificate, json::kOmitEmpty)};
  }
};

// The file's one object, members in the order they are written.
struct Config {
  bool AllowLegacyTestLogin = false;
  std::string IdentityEmail;
  std::string DriverBackend;
  std::string Endpoint;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string Product;
  std::string ReleasePublicKey;
  std::string InstalledVersion;
  uint64_t InstalledSequence = 0;
  std::string PublisherSHA256;
  std::string MSIProductCode;
  bool ProxyIPv6 = false;
  std::string Account;
  bool RememberPassword = false;
  std::string EncryptedPassword;
  std::string PasswordNote;
  std::string EnrollmentEndpoint;
  std::map<std::string, DeviceCredential> Devices;
  std::string ConnectionMode;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("allow_legacy_test_login", &Config::AllowLegacyTestLogin, json::kOmitEmpty),
                      json::F("identity_email", &Config::IdentityEmail, json::kOmitEmpty),
                      json::F("driver_backend", &Config::DriverBackend, json::kOmitEmpty),
                      json::F("endpoint", &Config::Endpoint),
                      json::F("ca_file", &Config::CAFile),
                      json::F("cert_file", &Config::CertFile),
                      json::F("key_file", &Config::KeyFile),
                      json::F("product", &Config::Product),
                      json::F("release_public_key", &Config::ReleasePublicKey),
                      json::F("installed_version", &Config::InstalledVersion),
                      json::F("installed_sequence", &Config::InstalledSequence),
                      json::F("publisher_sha256", &Config::PublisherSHA256),
                      json::F("msi_product_code", &Config::MSIProductCode),
                      json::F("proxy_ipv6", &Config::ProxyIPv6),
                      json::F("account", &Config::Account, json::kOmitEmpty),
                      json::F("remember_password", &Config::RememberPassword, json::kOmitEmpty),
                      json::F("encrypted_password", &Config::EncryptedPassword, json::kOmitEmpty),
                      json::F("password_note", &Config::PasswordNote, json::kOmitEmpty),
                      json::F("enrollment_endpoint", &Config::EnrollmentEndpoint, json::kOmitEmpty),
                      json::F("devices", &Config::Devices, json::kOmitEmpty),
                      json::F("connection_mode", &Config::ConnectionMode, json::kOmitEmpty)};
  }
};

inline constexpr size_t kConfigLimit = size_t{1} << 20;  // bytes of vpn.json
inline constexpr size_t kMaxDevices = 32;

// Reads up to n bytes into buf; 0 at the end.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// At most `limit` bytes from the source; a read error or a longer source is
// kInvalidConfiguration.
Result<std::string> ReadLimited(const ReadFn& read, size_t limit);

// The strict reading of one JSON value into a record: at most `limit`
// bytes; duplicate or unknown members, nesting deeper than 64, a second
// value or other trailing content, and any syntax error are refused. The
// target may be partly filled on failure.
template <typename T>
Status DecodeJSON(std::string_view text, size_t limit, T& target) {
  if (text.size() > limit) return Fail(kInvalidConfiguration);
  if (!json::Read(text, target, json::Mode::kStrict)) return Fail(kInvalidConfiguration);
  return Ok();
}
template <typename T>
Status DecodeJSON(const ReadFn& read, size_t limit, T& target) {
  std::string text = ZEK_TRY(ReadLimited(read, limit));
  return DecodeJSON(std::string_view(text), limit, target);
}

// The gateway base-URL rule: https (any case), a host, no user
// information, query or fragment, a path that is empty or "/". The result
// has an empty path.
Result<net::Url> ParseEndpoint(std::string_view url);
// The base URL's text: "https://host[:port]".
std::string BaseText(const net::Url& base);

// Reads and checks vpn.json; certificate paths of the result are absolute
// (relative ones are taken beside the file).
Result<Config> LoadConfig(const std::string& path);

// Replaces the file as a whole (indented JSON and a line feed) through a
// temporary ".conf-*.tmp" beside it; on failure the target is unchanged.
Status WriteConfig(const std::string& path, const Config& cfg);

// TLS client settings from a configuration: TLS 1.3 only, "http/1.1", the
// file's roots (replacing the system's) or the system roots, and at most
// one client certificate (the fixed files, or the device credential of
// cfg.Account). The private key is loaded and its bytes wiped at once.
struct TLSSettings {
  std::shared_ptr<const net::TlsClientConfig> config;
  std::string server_name;  // the endpoint's host without port
  bool client_certificate = false;
};
Result<TLSSettings> TLSConfig(const Config& cfg);

// Rewrites an endpoint that names a retired host (retired.h) to its
// successor, keeping the port; device keys are protected again for the new
// endpoints and their identity sessions cleared. On failure the record is
// left as given.
struct Migration {
  Config config;
  bool changed = false;
};
Result<Migration> MigrateRetiredDomains(const Config& cfg);

// Protected values. The context binds a value to its place: see
// DeviceKeyContext and SessionContext.
Result<std::string> ProtectPassword(std::string_view secret, std::string_view context);
Result<std::string> UnprotectPassword(std::string_view value, std::string_view context);
enum class Direction { kProtect, kUnprotect };
Result<std::string> PasswordCrypt(std::string_view data, std::string_view entropy, Direction dir);

// The device-key context: purpose word, NUL, endpoint, NUL, enrolment
// endpoint, NUL, account.
std::string DeviceKeyContext(const Config& cfg, std::string_view account);
// The identity-session context: the device-key context, NUL, purpose word.
std::string SessionContext(const Config& cfg, std::string_view account);

// The PEM of the account's device key, opened under cfg's device-key
// context. The caller wipes it.
Result<std::string> DevicePrivateKey(std::string_view account, const DeviceCredential& cred, const Config& cfg);

}  // namespace zek::vpnclient
