// The identity sign-in: OpenID Connect with PKCE in the system browser and a
// one-shot loopback callback "/vyr/callback", giving the person's subject,
// verified e-mail address and access token. Nothing is stored.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http.h"

namespace zek::vpnclient::vyridentity {

inline const Sentinel kLoginFailed{"VYR_LOGIN_FAILED"};
inline const Sentinel kSessionDenied{"VYR_SESSION_DENIED"};

// The issuer of this build's identity provider (an https origin).
std::string_view BuiltinIssuer();

// Opens a URL for the person to sign in.
using Opener = std::function<Status(std::string_view url)>;

struct Identity {
  std::string Subject;
  std::string Email;
  std::string AccessToken;
};

struct LoginOptions {
  Duration deadline = std::chrono::seconds(180);  // the whole sign-in
};

// Signs in at the issuer for the product word ("zek" or "vpn"). `http` may
// be null (a client with a 15-second time-out per request is used); no
// redirect is ever followed. The opener is given the authorization URL.
// Errors: kLoginFailed, or kSessionDenied when the provider or the person
// denied the sign-in.
Result<Identity> Login(const Ctx& ctx, std::string_view issuer, std::string_view product, const net::HttpClient* http,
                       const Opener& opener, const LoginOptions& opts = {});

// Opens an https URL (no user information) in the system browser; the
// browser is reaped in the background. Anything else is kLoginFailed,
// without starting a process.
Status OpenBrowser(std::string_view url);

}  // namespace zek::vpnclient::vyridentity
