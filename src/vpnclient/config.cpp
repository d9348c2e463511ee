/*
 * Reads, checks and rewrites the client's JSON configuration, builds the TLS settings from it and
 * seals the secrets it stores. LoadConfig validates the file and makes its paths absolute;
 * TLSConfig then loads the certificates and, if need be, opens the device key. Stored secrets are
 * bound to both endpoints and the account through a context text, so a changed endpoint makes them
 * unreadable. MigrateRetiredDomains therefore opens each device key under the old configuration
 * and seals it under the new one. The checks here report kInvalidConfiguration without the cause.
 */
#include "vpnclient/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/text.h"
#include "platform/dataprotect.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "vpnclient/internal.h"
#include "vpnclient/retired.h"

namespace zek::vpnclient {
namespace {

// Fixed texts of the protected values' entropy. They never change: values
// stored under them would no longer open.
constexpr std::string_view kLabel = "zoraza.vpnclient";       // 16 characters, then a NUL
constexpr std::string_view kDeviceKeyPurpose = "device-key";  // 10
constexpr std::string_view kSessionPurpose = "idp-session";   // 11
constexpr std::string_view kProtectedPrefix = "dpapi-v1:";
// Applies to the input of PasswordCrypt in both directions: the plain secret when sealing, the
// decoded blob when opening.
constexpr size_t kMaxProtectedBytes = 65536;

// The texts are part of the entropy, so an edit that changes a length fails the build.
static_assert(kLabel.size() == 16 && kDeviceKeyPurpose.size() == 10 && kSessionPurpose.size() == 11);

// The file's bytes, when it holds at most limit of them.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Fail(kInvalidConfiguration);
  // One byte beyond the limit is asked for, to tell a file of exactly limit bytes from a longer
  // one.
  auto text = platform::ReadUpTo(fd.get(), limit + 1, path);
  if (!text || text->size() > limit) return Fail(kInvalidConfiguration);
  return std::move(*text);
}

bool IsLoopbackLiteral(const net::Url& u) {
  auto ip = net::ParseIP(u.Hostname());
  return ip && ip->IsLoopback();
}

// An empty path stays empty because it means "not set" to the callers. With dir /etc/app,
// "../ca.pem" becomes /etc/ca.pem; the disk is not consulted, so links are not resolved.
std::string Absolute(const std::string& dir, const std::string& p) {
  if (p.empty() || p.front() == '/') return p;
  return (std::filesystem::path(dir) / p).lexically_normal().string();
}

// The endpoint with its host replaced when it is a retired one.
Result<std::string> Successor(const std::string& url, bool& changed) {
  // The flag is only ever set, never cleared, so one flag serves both endpoints. An endpoint that
  // is not retired comes back exactly as written, which keeps the secrets sealed under that text
  // readable.
  net::Url u = ZEK_TRY(ParseEndpoint(url));
  std::string host = text::AsciiLower(u.Hostname());
  for (const auto& [retired, successor] : kRetiredHosts) {
    if (host != retired) continue;
    std::string port = u.Port();
    u.host = port.empty() ? std::string(successor) : net::JoinHostPort(successor, port);
    changed = true;
    return BaseText(u);
  }
  return url;
}

}  // namespace

Result<std::string> ReadLimited(const ReadFn& read, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    // At the top of the loop out holds at most limit bytes, so want is at least 1. With a limit of
    // 10 and 10 bytes read, one more is requested: getting it means failure, getting none means
    // the end.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto n = read(buf, want);
    if (!n) return Fail(kInvalidConfiguration);
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return Fail(kInvalidConfiguration);
  }
}

Result<net::Url> ParseEndpoint(std::string_view url) {
  // A bare "?" or "#" leaves no query or fragment behind but is still one.
  if (url.find_first_of("?#") != std::string_view::npos) return Fail(kInvalidConfiguration);
  auto u = net::ParseUrl(url);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->has_user) return Fail(kInvalidConfiguration);
  if (!u->path.empty() && u->path != "/") return Fail(kInvalidConfiguration);
  if (u->host.back() == ':') return Fail(kInvalidConfiguration);  // a port separator without a port
  u->path.clear();
  return *u;
}

std::string BaseText(const net::Url& base) { return base.scheme + "://" + base.host; }

Result<Config> LoadConfig(const std::string& path) {
  std::string text = ZEK_TRY(ReadFileLimited(path, kConfigLimit));
  Config c;
  ZEK_TRY(DecodeJSON(std::string_view(text), kConfigLimit, c));
  net::Url ep = ZEK_TRY(ParseEndpoint(c.Endpoint));
  if (c.Product.empty() || c.InstalledVersion.empty()) return Fail(kInvalidConfiguration);
  // The legacy login is allowed only when the endpoint, and the enrollment endpoint if set, are
  // loopback addresses.
  if (c.AllowLegacyTestLogin) {
    if (!IsLoopbackLiteral(ep)) return Fail(kInvalidConfiguration);
    if (!c.EnrollmentEndpoint.empty()) {
      auto en = ParseEndpoint(c.EnrollmentEndpoint);
      if (!en || !IsLoopbackLiteral(*en)) return Fail(kInvalidConfiguration);
    }
  }
  if (!c.ConnectionMode.empty() && c.ConnectionMode != "proxy" && c.ConnectionMode != "vpn") {
    return Fail(kInvalidConfiguration);
  }
  if (!c.DriverBackend.empty() && c.DriverBackend != "wintun" && c.DriverBackend != "self") {
    return Fail(kInvalidConfiguration);
  }
  if (!c.EnrollmentEndpoint.empty()) ZEK_TRY(ParseEndpoint(c.EnrollmentEndpoint));
  if (c.CertFile.empty() != c.KeyFile.empty()) return Fail(kInvalidConfiguration);
  // Without certificate files, the device needs somewhere to enroll.
  if (c.CertFile.empty() && c.EnrollmentEndpoint.empty()) return Fail(kInvalidConfiguration);
  if (c.Devices.size() > kMaxDevices) return Fail(kInvalidConfiguration);
  std::error_code ec;
  // Relative paths count from the configuration file's directory, not from the working directory.
  std::string dir = std::filesystem::absolute(platform::DirOf(path), ec).string();
  if (ec) return Fail(kInvalidConfiguration);
  c.CAFile = Absolute(dir, c.CAFile);
  c.CertFile = Absolute(dir, c.CertFile);
  c.KeyFile = Absolute(dir, c.KeyFile);
  if (!c.ReleasePublicKey.empty()) {
    auto k = Base64Decode(c.ReleasePublicKey);
    if (!k || k->size() != 32) return Fail(kInvalidConfiguration);
  }
  if (!c.PublisherSHA256.empty() && !IsSha256Hex(c.PublisherSHA256)) return Fail(kInvalidConfiguration);
  return c;
}

// The client certificate comes from the files if set, else from the account's device credential.
// With neither, an enrollment endpoint lets the settings be built without one, and
// client_certificate is false.
Result<TLSSettings> TLSConfig(const Config& cfg) {
  net::Url ep = ZEK_TRY(ParseEndpoint(cfg.Endpoint));
  net::TlsClientOptions o;
  o.min_version = net::TlsVersion::k13;
  o.max_version = net::TlsVersion::k13;
  o.alpn = {"http/1.1"};
  if (!cfg.CAFile.empty()) {
    auto pem = platform::ReadFile(cfg.CAFile);
    if (!pem) return Fail(kInvalidConfiguration);
    // A configured CA replaces the system roots instead of adding to them.
    o.system_roots = false;
    o.extra_roots.push_back(std::move(*pem));
  }
  // Set up before a key is loaded, so that the key in the options is wiped on each return below,
  // failures included.
  Cleanup wipe([&] { Wipe(o.key_pem); });
  if (!cfg.CertFile.empty()) {
    auto cert = platform::ReadFile(cfg.CertFile);
    auto key = platform::ReadFile(cfg.KeyFile);
    if (!cert || !key) return Fail(kInvalidConfiguration);
    o.cert_pem = std::move(*cert);
    o.key_pem = std::move(*key);
  } else {
    auto it = cfg.Devices.find(cfg.Account);
    if (it == cfg.Devices.end() || it->second.Certificate.empty()) {
      if (cfg.EnrollmentEndpoint.empty()) return Fail(kInvalidConfiguration);
    } else {
      o.key_pem = ZEK_TRY(DevicePrivateKey(cfg.Account, it->second, cfg));
      o.cert_pem = it->second.Certificate;
    }
  }
  TLSSettings out;
  out.client_certificate = !o.cert_pem.empty();
  auto made = net::TlsClientConfig::Make(o);
  if (!made) return Fail(kInvalidConfiguration);
  out.config = std::move(*made);
  out.server_name = ep.Hostname();
  return out;
}

Status WriteConfig(const std::string& path, const Config& cfg) {
  std::string body;
  if (!json::Indent(body, json::Write(cfg), "  ")) return Fail(kInvalidConfiguration);
  body += '\n';
  // The temporary file is ".conf-" and a random part, beside the target.
  platform::AtomicWriteOptions o;
  // A rename is atomic only within one file system, hence the same directory; the random part
  // keeps two writers apart.
  o.TempPath = platform::DirOf(path) + "/.conf-" + HexEncode(RandomBytes(8)) + ".tmp";
  if (!platform::WriteFileAtomic(path, body, 0600, o)) return Fail(kInvalidConfiguration);
  return Ok();
}

Result<Migration> MigrateRetiredDomains(const Config& cfg) {
  Migration m{cfg, false};
  bool changed = false;
  m.config.Endpoint = ZEK_TRY(Successor(cfg.Endpoint, changed));
  if (!cfg.EnrollmentEndpoint.empty())
    m.config.EnrollmentEndpoint = ZEK_TRY(Successor(cfg.EnrollmentEndpoint, changed));
  if (!changed) return Migration{cfg, false};
  for (auto& [account, cred] : m.config.Devices) {
    // Opened with the old cfg, sealed below with m.config, whose two endpoints must both be final
    // by now. A key that does not open, an empty one included, fails the whole migration.
    std::string key = ZEK_TRY(DevicePrivateKey(account, cred, cfg));
    Cleanup wipe([&] { Wipe(key); });
    cred.EncryptedKey = ZEK_TRY(ProtectPassword(key, DeviceKeyContext(m.config, account)));
    // The session was sealed for the old endpoints too; it is dropped, so the next sign-in needs
    // the password.
    cred.EncryptedSession.clear();
  }
  m.config.RememberPassword = false;
  m.config.EncryptedPassword.clear();
  m.changed = true;
  return m;
}

// The NULs keep neighbouring fields from running together. Endpoints enter as written, so even an
// added trailing slash gives another context.
std::string DeviceKeyContext(const Config& cfg, std::string_view account) {
  std::string c(kDeviceKeyPurpose);
  // Appended as a char; the string literal "\0" would add nothing.
  c += '\0';
  c += cfg.Endpoint;
  c += '\0';
  c += cfg.EnrollmentEndpoint;
  c += '\0';
  c += account;
  return c;
}

// The added purpose keeps a sealed session from opening as the same account's device key, and the
// reverse.
std::string SessionContext(const Config& cfg, std::string_view account) {
  std::string c = DeviceKeyContext(cfg, account);
  c += '\0';
  c += kSessionPurpose;
  return c;
}

Result<std::string> PasswordCrypt(std::string_view data, std::string_view entropy, Direction dir) {
  if (data.empty() || data.size() > kMaxProtectedBytes || entropy.empty()) return Fail(kInvalidConfiguration);
  auto out = dir == Direction::kProtect ? platform::ProtectData(data, entropy) : platform::UnprotectData(data, entropy);
  if (!out) return Fail(kInvalidConfiguration);
  return std::move(*out);
}

namespace {
std::string Entropy(std::string_view context) {
  std::string e(kLabel);
  e += '\0';
  e += context;
  return e;
}
}  // namespace

Result<std::string> ProtectPassword(std::string_view secret, std::string_view context) {
  // Only this copy is wiped; the caller's own buffer stays the caller's to wipe.
  std::string copy(secret);
  Cleanup wipe([&] { Wipe(copy); });
  std::string sealed = ZEK_TRY(PasswordCrypt(copy, Entropy(context), Direction::kProtect));
  std::string out = std::string(kProtectedPrefix) + Base64Encode(sealed);
  return out;
}

Result<std::string> UnprotectPassword(std::string_view value, std::string_view context) {
  // The size test also refuses a bare prefix with nothing behind it.
  if (value.size() <= kProtectedPrefix.size() || !text::HasPrefix(value, kProtectedPrefix)) {
    return Fail(kInvalidConfiguration);
  }
  auto blob = Base64Decode(value.substr(kProtectedPrefix.size()));
  if (!blob) return Fail(kInvalidConfiguration);
  return PasswordCrypt(*blob, Entropy(context), Direction::kUnprotect);
}

// Needs the account and endpoints the key was sealed with. The caller owns the plain key and must
// wipe it, as TLSConfig and MigrateRetiredDomains do.
Result<std::string> DevicePrivateKey(std::string_view account, const DeviceCredential& cred, const Config& cfg) {
  auto key = UnprotectPassword(cred.EncryptedKey, DeviceKeyContext(cfg, account));
  if (!key) return Fail(kInvalidConfiguration);
  return std::move(*key);
}

}  // namespace zek::vpnclient
