// Device enrolment: turns vpn.json and a credential into a ready gateway
// client. The account's device key (P-256, PKCS#8) is made once, protected
// and written before any request; the enrolment service answers a
// certificate request with a short-lived client certificate and, for a
// browser sign-in, an identity session, both stored in the file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http.h"
#include "vpnclient/client.h"
#include "vpnclient/config.h"
#include "vpnclient/vyridentity.h"

namespace zek::vpnclient {

// Any failure of the browser sign-in behind BrowserCredential.
inline const Sentinel kIdentityLoginFailed{"vyr_identity_login_failed"};

// A sign-in's account and secret: the identity form is the subject and
// "vyr:" followed by the access token; anything else is a legacy password.
struct Credential {
  std::string Account;
  std::string Secret;
};

struct BrowserOptions {
  std::string issuer;                     // empty: the build's issuer
  const net::HttpClient* http = nullptr;  // null: the sign-in's own client
  vyridentity::Opener opener;             // empty: the system browser
  vyridentity::LoginOptions login;
};

// The browser sign-in for the secure network (product "vpn").
Result<Credential> BrowserCredential(const Ctx& ctx, const BrowserOptions& opts = {});

struct OpenedAccount {
  std::unique_ptr<Client> client;
  Config config;  // the effective configuration: account, devices and e-mail filled in
};

// Loads the file, makes and stores the device key when the account has
// none, enrols when needed (always for an identity sign-in), stores the
// results and builds the client. Every call in the process is serialised;
// the context bounds the enrolment request.
Result<OpenedAccount> OpenAccount(const Ctx& ctx, const std::string& path, std::string_view account,
                                  std::string_view secret, ClientOptions client_opts = {});

struct Enrollment {
  std::string Certificate;  // PEM
  std::string Session;      // identity session ("" for a legacy password)
  std::string Email;
};

// One enrolment request for the device key (PKCS#8 PEM of a P-256 key),
// over TLS 1.3 without a client certificate, and the checks of its answer.
Result<Enrollment> RequestEnrollmentIdentity(const Ctx& ctx, std::string_view account, std::string_view secret,
                                             std::string_view key_pem, const Config& cfg);

// The subject (RFC 2253 form) and end of validity of a PEM certificate.
struct CertificateInfo {
  std::string Subject;
  Time NotAfter;
};
Result<CertificateInfo> DescribeCertificate(std::string_view pem);

}  // namespace zek::vpnclient
