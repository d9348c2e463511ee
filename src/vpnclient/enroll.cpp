/*
 * Opens an account by giving it a device key and a short-lived client certificate, then building a
 * client that uses them. OpenAccount runs the sequence: it loads the configuration, creates and
 * stores a protected key for a new account, has the key certified by the enrolment service, saves
 * the result and builds the client. The secret it receives is either a password or an identity
 * token marked by a prefix, which BrowserCredential adds after a browser sign-in. A lock keeps
 * these read-change-write runs on the file apart within the process.
 */
#include "vpnclient/enroll.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/text.h"
#include "vpnclient/internal.h"

namespace zek::vpnclient {
namespace {

using namespace std::chrono_literals;

// Marks a secret as an identity token and not a password. It is removed before sending, so
// "vyr:abc" goes out as the token "abc".
constexpr std::string_view kIdentityPrefix = "vyr:";
// Counted with the prefix: its four characters leave 4096 for the token.
constexpr size_t kMaxSecret = 4100;
constexpr size_t kMaxAccountChars = 64;
constexpr size_t kReplyLimit = 16384;
// Used both to decide on renewal and to accept a new certificate. Sharing one value means that a
// certificate just accepted is not already due for renewal.
constexpr Duration kRenewMargin = 300s;
constexpr Duration kMaxCertLife = 25h;

// Read strictly, so a member in the reply that is not listed here makes the enrolment fail.
struct EnrollReply {
  std::string IdentitySession;
  std::string Email;
  std::string DeviceID;
  std::string Certificate;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("identity_session", &EnrollReply::IdentitySession), json::F("email", &EnrollReply::Email),
                      json::F("device_id", &EnrollReply::DeviceID), json::F("certificate", &EnrollReply::Certificate)};
  }
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The PEM text a memory BIO holds. Secure-memory BIOs clear their bytes
// when freed.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The returned string is a separate copy that freeing the BIO does not clear; callers must wipe
  // it when it holds a key.
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// A new P-256 key as PKCS#8 PEM ("PRIVATE KEY").
Result<std::string> NewDeviceKey() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(NewError("vpnclient: device key generation failed"));
  BIO* b = BIO_new(BIO_s_secmem());
  // No cipher is given, so the PEM holds the key in the clear. OpenAccount seals it before it
  // reaches the file.
  if (b == nullptr || PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(b);
    ERR_clear_error();
    return Fail(NewError("vpnclient: device key encoding failed"));
  }
  std::string pem = BioText(b);
  BIO_free(b);
  return pem;
}

// The device key from its PEM: PKCS#8, ECDSA on P-256.
Result<PkeyPtr> ParseDeviceKey(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  PkeyPtr key;
  // The exact label keeps out the older "EC PRIVATE KEY" form and encrypted keys.
  if (PEM_read_bio(b, &name, &header, &der, &len) == 1 && std::string_view(name) == "PRIVATE KEY") {
    // Decoding advances the pointer it is given, so a second one is used and der still points to
    // the start for clearing.
    const unsigned char* p = der;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info != nullptr) key.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  // These bytes are the unprotected key and are overwritten before their memory is released.
  if (der != nullptr) OPENSSL_clear_free(der, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  BIO_free(b);
  ERR_clear_error();
  char group[64] = {};
  // OpenSSL reports the curve as "prime256v1" even though NewDeviceKey asks for it as "P-256".
  // Other curves and key types are refused.
  if (!key || !EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    return Fail(kInvalidConfiguration);
  }
  return key;
}

// A PKCS#10 request with an empty subject, signed with the key.
Result<std::string> MakeCSR(EVP_PKEY* key) {
  X509_REQ* req = X509_REQ_new();
  BIO* b = BIO_new(BIO_s_mem());
  // Version 0 is how PKCS#10 encodes its first version. The signing call returns the signature's
  // size, hence the test for more than zero, and the chain stops at the first failure.
  bool ok = req != nullptr && b != nullptr && X509_REQ_set_version(req, 0) == 1 && X509_REQ_set_pubkey(req, key) == 1 &&
            X509_REQ_sign(req, key, EVP_sha256()) > 0 && PEM_write_bio_X509_REQ(b, req) == 1;
  std::string pem = ok ? BioText(b) : std::string();
  X509_REQ_free(req);
  BIO_free(b);
  ERR_clear_error();
  if (!ok) return Fail(kInvalidConfiguration);
  return pem;
}

// Reads only the first certificate in the text and returns null when there is none, so callers
// must test the result.
X509Ptr ParseCert(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ERR_clear_error();
  return X509Ptr(x);
}

std::optional<Time> CertTime(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test matters because ASN1_TIME_to_tm takes null to mean the current time, which would
  // turn a missing date into a valid one.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // Certificate times are UTC; mktime would shift them by the local time zone.
  return Time::FromUnix(timegm(&tm));
}

// The certificate's end of validity, when it is a certificate at all.
std::optional<Time> CertEnd(std::string_view pem) {
  X509Ptr x = ParseCert(pem);
  if (!x) return std::nullopt;
  return CertTime(X509_get0_notAfter(x.get()));
}

// The checks of an issued device certificate.
Status CheckCertificate(std::string_view pem, EVP_PKEY* key, std::string_view device_id) {
  X509Ptr x = ParseCert(pem);
  if (!x) return Fail(kUpdateTrustFailed);
  // A certificate for another key could not be used with the key held here, so the reply must
  // match the request.
  if (EVP_PKEY_eq(X509_get0_pubkey(x.get()), key) != 1) return Fail(kUpdateTrustFailed);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
  // Exactly one usage is accepted, client authentication. A missing extension or an additional
  // usage fails.
  bool client_only =
      eku != nullptr && sk_ASN1_OBJECT_num(eku) == 1 && OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)) == NID_client_auth;
  EXTENDED_KEY_USAGE_free(eku);
  if (!client_only) return Fail(kUpdateTrustFailed);
  char cn[256] = {};
  int cn_len = X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  // A missing common name gives a negative length, which has to be caught before the cast. The
  // comparison uses the returned length, so a zero byte inside the name does not end it early.
  if (device_id.empty() || cn_len < 0 || std::string_view(cn, static_cast<size_t>(cn_len)) != device_id) {
    return Fail(kUpdateTrustFailed);
  }
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr));
  // A certificate without basic constraints counts as an ordinary one; only an explicit CA flag is
  // refused.
  bool ca = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  ERR_clear_error();
  if (ca) return Fail(kUpdateTrustFailed);
  auto start = CertTime(X509_get0_notBefore(x.get()));
  auto end = CertTime(X509_get0_notAfter(x.get()));
  const Time now = Time::Now();
  // Checked at 12:00:00, an end at 12:05:00 is refused, 12:05:01 is accepted, and the latest
  // accepted end is 13:00:00 on the next day.
  if (!start || !end || now.Before(*start) || !end->After(now.Add(kRenewMargin)) || end->After(now.Add(kMaxCertLife))) {
    return Fail(kUpdateTrustFailed);
  }
  return Ok();
}

// The enrolment's statuses: the gateway's, but 409 is the device limit.
Error EnrollStatus(int status) { return status == 409 ? Error(kDeviceLimit) : StatusError(status); }

// Every opening of an account in the process, one at a time.
std::mutex& OpenMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<CertificateInfo> DescribeCertificate(std::string_view pem) {
  X509Ptr x = ParseCert(pem);
  if (!x) return Fail(kInvalidConfiguration);
  auto end = CertTime(X509_get0_notAfter(x.get()));
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, X509_get_subject_name(x.get()), 0, XN_FLAG_RFC2253);
  // An unreadable end date gives a default Time and not an error, since this only describes the
  // certificate and does not check it.
  CertificateInfo info{BioText(b), end.value_or(Time())};
  BIO_free(b);
  return info;
}

Result<Credential> BrowserCredential(const Ctx& ctx, const BrowserOptions& opts) {
  // Empty options fall back to the built-in issuer and the system browser opener, so tests or
  // special setups can replace either one alone.
  std::string issuer = opts.issuer.empty() ? std::string(vyridentity::BuiltinIssuer()) : opts.issuer;
  vyridentity::Opener opener = opts.opener ? opts.opener : vyridentity::Opener(&vyridentity::OpenBrowser);
  auto id = vyridentity::Login(ctx, issuer, "vpn", opts.http, opener, opts.login);
  if (!id) return Fail(kIdentityLoginFailed);
  Credential c{std::move(id->Subject), std::string(kIdentityPrefix) + id->AccessToken};
  // The credential now holds its own prefixed copy, so the login result's token is no longer
  // needed.
  Wipe(id->AccessToken);
  return c;
}

// Sends a signed request for the given key and returns the certificate only after checking it. It
// changes neither cfg nor the file; storing the result is up to OpenAccount.
Result<Enrollment> RequestEnrollmentIdentity(const Ctx& ctx, std::string_view account, std::string_view secret,
                                             std::string_view key_pem, const Config& cfg) {
  PkeyPtr key = ZEK_TRY(ParseDeviceKey(key_pem));
  std::string csr = ZEK_TRY(MakeCSR(key.get()));

  // The copy points TLS at the enrolment host and drops each source of a client certificate,
  // because a new device has none yet. The configured roots stay in force.
  Config tls_cfg = cfg;
  tls_cfg.Endpoint = cfg.EnrollmentEndpoint;
  tls_cfg.CertFile.clear();
  tls_cfg.KeyFile.clear();
  tls_cfg.Devices.clear();
  tls_cfg.Account.clear();
  TLSSettings tls = ZEK_TRY(TLSConfig(tls_cfg));
  net::Url base = ZEK_TRY(ParseEndpoint(cfg.EnrollmentEndpoint));

  net::HttpClientOptions ho;
  ho.tls = tls.config;
  ho.tls_handshake_timeout = 5s;
  ho.response_header_timeout = 10s;
  ho.max_response_header_bytes = 8192;
  ho.keep_alive = false;
  net::HttpClient http(ho);

  const bool identity = text::HasPrefix(secret, kIdentityPrefix);
  json::Value body = json::Value::MakeObject();
  if (identity) body.Set("access_token", json::Value::String(std::string(secret.substr(kIdentityPrefix.size()))));
  body.Set("account", json::Value::String(std::string(account)));
  body.Set("csr", json::Value::String(csr));
  if (!identity) body.Set("password", json::Value::String(std::string(secret)));
  std::string text = json::Write(body);
  body = json::Value();
  auto req = net::NewRequest("POST", BaseText(base) + "/v1/enroll", std::move(text));
  if (!req) return Fail(kInvalidConfiguration);
  // The body contains the token or password, so it is wiped on every return below, including the
  // early ones.
  Cleanup wipe([&] { Wipe(req->body); });
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Accept", "application/json");
  auto [ectx, ecancel] = WithTimeout(ctx, 15s);
  auto resp = http.Do(ectx, *req);
  // Only a request that got no response counts as unavailable; a response with a status other than
  // 200 is translated on the next line.
  if (!resp) return Fail(kGatewayUnavailable);
  if ((*resp)->status != 200) return Fail(EnrollStatus((*resp)->status));

  EnrollReply reply;
  ReadFn read = [&](char* buf, size_t n) { return (*resp)->Read(buf, n); };
  if (!DecodeJSON(read, kReplyLimit, reply)) return Fail(kInvalidConfiguration);
  // An identity sign-in must bring back a session of exactly 43 characters and an email. For a
  // password neither is required, as OpenAccount then stores neither.
  if (identity && (text::RuneCount(reply.IdentitySession) != 43 || reply.Email.empty())) {
    return Fail(kAuthenticationRequired);
  }
  ZEK_TRY(CheckCertificate(reply.Certificate, key.get(), reply.DeviceID));
  return Enrollment{std::move(reply.Certificate), std::move(reply.IdentitySession), std::move(reply.Email)};
}

Result<OpenedAccount> OpenAccount(const Ctx& ctx, const std::string& path, std::string_view account,
                                  std::string_view secret, ClientOptions client_opts) {
  // Held until return, network request included, so two openings cannot both load the file and
  // overwrite each other's new device.
  std::lock_guard lk(OpenMu());
  Config checked = ZEK_TRY(LoadConfig(path));
  const bool legacy = checked.AllowLegacyTestLogin;
  // The normal sign-in needs an identity token, an enrolment endpoint and no fixed certificate.
  if (!legacy && (!text::HasPrefix(secret, kIdentityPrefix) || text::RuneCount(secret) > kMaxSecret ||
                  checked.EnrollmentEndpoint.empty() || !checked.CertFile.empty())) {
    return Fail(kAuthenticationRequired);
  }
  // Legacy mode with fixed files, or without an enrolment endpoint, needs no device key, so the
  // client is built directly and the file is not rewritten.
  if (legacy && (checked.EnrollmentEndpoint.empty() || !checked.CertFile.empty())) {
    auto c = ZEK_TRY(Client::New(checked, std::move(client_opts)));
    return OpenedAccount{std::move(c), std::move(checked)};
  }
  // Limits count characters, not bytes, so a name of 64 accented letters still fits.
  const size_t account_chars = text::RuneCount(account), secret_chars = text::RuneCount(secret);
  if (account_chars < 1 || account_chars > kMaxAccountChars || secret_chars < 1 || secret_chars > kMaxSecret) {
    return Fail(kAuthenticationRequired);
  }

  // The file as written (relative paths kept) is what goes back.
  auto raw_text = platform::ReadFile(path);
  if (!raw_text) return Fail(kInvalidConfiguration);
  Config raw;
  ZEK_TRY(DecodeJSON(std::string_view(*raw_text), kConfigLimit, raw));
  const std::string acct(account);
  auto it = raw.Devices.find(acct);
  if (it == raw.Devices.end()) {
    // Applies only to accounts not yet in the file: with 32 stored, each of them still opens and a
    // 33rd is refused before a key is made.
    if (raw.Devices.size() >= kMaxDevices) return Fail(kDeviceLimit);
    std::string pem = ZEK_TRY(NewDeviceKey());
    Cleanup wipe_new([&] { Wipe(pem); });
    std::string sealed = ZEK_TRY(ProtectPassword(pem, DeviceKeyContext(checked, account)));
    raw.Devices[acct] = DeviceCredential{.EncryptedKey = std::move(sealed)};
    // Saved before the service is contacted, so if enrolment fails the next attempt reuses this
    // key and does not create another.
    ZEK_TRY(WriteConfig(path, raw));
    // The earlier lookup ended at end(), so the iterator must be fetched again before it is used
    // below.
    it = raw.Devices.find(acct);
  }
  std::string key = ZEK_TRY(DevicePrivateKey(account, it->second, checked));
  Cleanup wipe_key([&] { Wipe(key); });

  auto end = it->second.Certificate.empty() ? std::nullopt : CertEnd(it->second.Certificate);
  // A missing or unreadable certificate counts as expired. With ten minutes left it is still good;
  // with five or fewer it is renewed.
  const bool renew = !end || !end->After(Time::Now().Add(kRenewMargin));
  // Legacy mode reuses a certificate that is still good, while an identity sign-in enrols on each
  // opening and so also stores a new session.
  if (renew || !legacy) {
    Enrollment e = ZEK_TRY(RequestEnrollmentIdentity(ctx, account, secret, key, checked));
    it->second.Certificate = std::move(e.Certificate);
    if (!legacy) {
      it->second.EncryptedSession = ZEK_TRY(ProtectPassword(e.Session, SessionContext(checked, account)));
      raw.IdentityEmail = std::move(e.Email);
    }
    Wipe(e.Session);
    ZEK_TRY(WriteConfig(path, raw));
  }

  // Starts from the checked record because its certificate paths are absolute, and takes from raw
  // just what enrolment may have changed. The chosen account is set only in this copy and is not
  // written to the file here.
  Config effective = std::move(checked);
  effective.Account = acct;
  effective.Devices = raw.Devices;
  effective.IdentityEmail = raw.IdentityEmail;
  auto c = ZEK_TRY(Client::New(effective, std::move(client_opts)));
  return OpenedAccount{std::move(c), std::move(effective)};
}

}  // namespace zek::vpnclient
