/*
 * Runs one browser sign-in inside Login under a single deadline. Login fetches the issuer's
 * discovery document, starts a loopback server, passes the authorization URL to the opener and
 * then blocks on a Slot, which the server's handler fills with the code. It exchanges the code for
 * tokens, and VerifyIDToken checks the ID token against the issuer's key set before any claim is
 * used. The state, nonce and verifier made for the attempt tie the callback, the ID token and the
 * exchange to it.
 */
#include "vpnclient/vyridentity.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "net/server.h"
#include "net/url.h"
#include "platform/openurl.h"
#include "vpnclient/config.h"

namespace zek::vpnclient::vyridentity {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxReply = size_t{1} << 20;
// Used both in the redirect address given to the provider and in the handler's check, so the two
// can't drift apart.
constexpr std::string_view kCallbackPath = "/vyr/callback";
// Shown for a denied sign-in as well, and before the code is exchanged, so it promises no success.
constexpr std::string_view kReceivedPage = "Authorization received. Return to the application to see the result.";

// Login uses this only after Issuer has matched its own argument and the three addresses have
// passed OnIssuerHost.
struct Discovery {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string JwksURI;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("issuer", &Discovery::Issuer),
                      json::F("authorization_endpoint", &Discovery::AuthorizationEndpoint),
                      json::F("token_endpoint", &Discovery::TokenEndpoint), json::F("jwks_uri", &Discovery::JwksURI)};
  }
};

// N and E are the RSA modulus and exponent as base64url text of big-endian bytes; RSAPublicKey
// decodes them.
struct JWK {
  std::string Kty, Kid, N, E;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("kty", &JWK::Kty), json::F("kid", &JWK::Kid), json::F("n", &JWK::N),
                      json::F("e", &JWK::E)};
  }
};
struct JWKS {
  std::vector<JWK> Keys;
  static constexpr auto JsonFields() { return std::tuple{json::F("keys", &JWKS::Keys)}; }
};

// Fresh per sign-in: 32 random bytes, base64url without padding.
std::string FreshToken() { return Base64URLEncode(RandomBytes(32)); }

// An endpoint named by the discovery document: https, the issuer's host
// and port exactly as written, no user information.
bool OnIssuerHost(std::string_view url, const net::Url& issuer) {
  auto u = net::ParseUrl(url);
  return u && u->scheme == "https" && u->host == issuer.host && !u->has_user;
}

// The text of a request answered 200, at most 1 MiB.
Result<std::string> Fetch(const Ctx& ctx, const net::HttpClient& http, net::HttpRequest req) {
  req.headers.Set("Accept", "application/json");
  auto resp = http.Do(ctx, req);
  // Any status from 200 to 299 is accepted. A redirect is a failure like any other status.
  if (!resp || (*resp)->status < 200 || (*resp)->status > 299) return Fail(kLoginFailed);
  // Asking for one byte more than the limit tells a reply of exactly 1,048,576 bytes, which
  // passes, from a longer one, which fails instead of being used cut short.
  auto body = (*resp)->ReadAll(kMaxReply + 1);
  if (!body || body->size() > kMaxReply) return Fail(kLoginFailed);
  return std::move(*body);
}

Result<std::string> Get(const Ctx& ctx, const net::HttpClient& http, std::string_view url) {
  auto req = net::NewRequest("GET", url);
  if (!req) return Fail(kLoginFailed);
  return Fetch(ctx, http, std::move(*req));
}

// The queue of one between the callback handler and Login: the first
// offer wins, no offer ever waits.
class Slot {
 public:
  bool Offer(std::string v) {
    {
      std::lock_guard lk(m_);
      // An offer that finds the slot full is refused without blocking, so a repeated callback
      // can't replace the first result.
      if (value_) return false;
      value_ = std::move(v);
    }
    cv_.notify_all();
    return true;
  }
  // The offered text, or nullopt when the context ends first.
  std::optional<std::string> Take(const Ctx& ctx) {
    // Wakes the waiter when the context ends. Taking the lock keeps the notification from falling
    // between the waiter's test and its sleep, where it would be lost. As reg is declared before
    // the lock below, the lock is released first on return, and a callback waiting for it can
    // finish.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(m_);
      cv_.notify_all();
    });
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return value_.has_value() || ctx.Done(); });
    // The value is looked at before the context, so an offer that arrives together with the
    // deadline still counts.
    if (!value_) return std::nullopt;
    std::optional<std::string> out = std::move(value_);
    // Moving out of an optional leaves it engaged, so it has to be emptied explicitly.
    value_.reset();
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
};

void PlainError(net::ResponseWriter& w, int status, std::string_view msg) {
  // Headers must be set before WriteHeader sends them.
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  LogDropped(w.Write(std::string(msg) + "\n"), "identity callback: write error page");
}

// ---------------------------------------------------------------- ID token

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns null for a key that is not RSA, can't be decoded or is rejected by OpenSSL, so that
// VerifyIDToken can go on to the next key of the set.
PkeyPtr RSAPublicKey(const JWK& k) {
  auto n = Base64URLDecode(k.N), e = Base64URLDecode(k.E);
  if (k.Kty != "RSA" || !n || !e || n->empty() || e->empty()) return nullptr;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  // The builder refers to the two numbers until OSSL_PARAM_BLD_to_param has run, so they are freed
  // only at the end.
  if (bn != nullptr && be != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // The outcome of the import shows in key, which stays null when it fails.
    if (pctx != nullptr && EVP_PKEY_fromdata_init(pctx) == 1)
      EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(pctx);
  }
  // One clean-up path serves success and failure, since these functions accept null.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  // Empties this thread's OpenSSL error queue, so a rejected key leaves nothing for a later call
  // to misread.
  ERR_clear_error();
  return PkeyPtr(key);
}

bool VerifyRS256(EVP_PKEY* key, std::string_view signed_part, std::string_view sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // OpenSSL's default padding for RSA signatures is PKCS #1 v1.5, which together with SHA-256
  // makes RS256. The results are compared with 1 because failures may be zero or negative.
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  return ok;
}

// Checks the token's signature (RS256 by a key of the issuer's set, chosen
// by "kid"), issuer, audience and expiry; returns its claims.
Result<json::Value> VerifyIDToken(const Ctx& ctx, const net::HttpClient& http, std::string_view token,
                                  std::string_view issuer, std::string_view jwks_uri, std::string_view client_id) {
  auto parts = text::Split(token, ".");
  if (parts.size() != 3) return Fail(kLoginFailed);
  auto header_text = Base64URLDecode(parts[0]);
  auto payload_text = Base64URLDecode(parts[1]);
  auto sig = Base64URLDecode(parts[2]);
  if (!header_text || !payload_text || !sig) return Fail(kLoginFailed);
  auto header = json::Parse(*header_text);
  // The algorithm is fixed here and not taken from the token, so a token naming "none" or a
  // shared-secret method fails before any key is fetched.
  if (!header || !header->IsObject() || header->GetString("alg") != "RS256") return Fail(kLoginFailed);
  const std::string kid(header->GetString("kid"));

  std::string keys_text = ZEK_TRY(Get(ctx, http, jwks_uri));
  JWKS keys;
  if (!json::Read(keys_text, keys)) return Fail(kLoginFailed);
  // The signature covers the encoded text as received, so the first two parts are joined again and
  // not rebuilt from the decoded JSON.
  const std::string signed_part = parts[0] + "." + parts[1];
  bool verified = false;
  for (const auto& k : keys.Keys) {
    // A token with an empty key id is tried against each key in turn; otherwise only keys with the
    // same id are considered.
    if (!kid.empty() && k.Kid != kid) continue;
    PkeyPtr key = RSAPublicKey(k);
    if (key && VerifyRS256(key.get(), signed_part, *sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) return Fail(kLoginFailed);

  // The claims are parsed only once the signature has been verified.
  auto claims = json::Parse(*payload_text);
  if (!claims || !claims->IsObject()) return Fail(kLoginFailed);
  const json::Value* iss = claims->Get("iss");
  if (iss == nullptr || !iss->IsString() || iss->AsString() != issuer) return Fail(kLoginFailed);
  const json::Value* aud = claims->Get("aud");
  // "aud" may be one string or an array; in an array, one matching item is enough and items that
  // aren't strings are passed over.
  bool audience = false;
  if (aud != nullptr && aud->IsString()) audience = aud->AsString() == client_id;
  if (aud != nullptr && aud->IsArray()) {
    for (const auto& a : aud->Items()) audience = audience || (a.IsString() && a.AsString() == client_id);
  }
  if (!audience) return Fail(kLoginFailed);
  const json::Value* exp = claims->Get("exp");
  // There is no leeway: with an expiry of 1000 the token passes at second 999 and fails at 1000. A
  // missing or non-numeric expiry fails too.
  if (exp == nullptr || !exp->IsNumber() || !(exp->AsNumber() > static_cast<double>(Time::Now().Unix()))) {
    return Fail(kLoginFailed);
  }
  // Nonce and at_hash are left to Login, which holds the values to compare them with.
  return std::move(*claims);
}

// OpenID Connect's at_hash: the left half of the access token's SHA-256,
// base64url without padding.
std::string AccessTokenHash(std::string_view access_token) {
  // The digest has 32 bytes, so 16 are encoded, giving 22 characters.
  auto sum = Sha256Sum(access_token);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size() / 2));
}

}  // namespace

std::string_view BuiltinIssuer() { return ZEK_IDENTITY_ISSUER; }

Result<Identity> Login(const Ctx& ctx, std::string_view issuer, std::string_view product, const net::HttpClient* http,
                       const Opener& opener, const LoginOptions& opts) {
  // Arguments are checked before any network traffic. An empty opener is refused here because
  // calling it later would throw.
  auto issuer_url = ParseEndpoint(issuer);
  if (!issuer_url || (product != "zek" && product != "vpn") || !opener) return Fail(kLoginFailed);
  // For "vpn" the client id becomes "vpn-desktop" and the last scope "vpn-client".
  const std::string client_id = std::string(product) + "-desktop";
  const std::string scopes = "openid profile email " + std::string(product) + "-client";

  // Declared outside the branch because http points at it until Login returns.
  std::unique_ptr<net::HttpClient> own;
  if (http == nullptr) {
    own = std::make_unique<net::HttpClient>(net::HttpClientOptions{.timeout = 15s});
    http = own.get();
  }
  // The requests and the wait for the browser share this context, so time spent on one is taken
  // from the others.
  auto [lctx, lcancel] = WithTimeout(ctx, opts.deadline);

  // Trailing slashes are removed only for building the discovery address. The issuer comparisons
  // below use the argument as given, so a slash more or less in the document is a mismatch.
  std::string base(issuer);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string doc_text = ZEK_TRY(Get(lctx, *http, base + "/.well-known/openid-configuration"));
  Discovery doc;
  if (!json::Read(doc_text, doc) || doc.Issuer != issuer) return Fail(kLoginFailed);
  // Checked before any of them is used, since the token endpoint will receive the code and the
  // verifier.
  for (const auto& u : {doc.JwksURI, doc.AuthorizationEndpoint, doc.TokenEndpoint}) {
    if (!OnIssuerHost(u, *issuer_url)) return Fail(kLoginFailed);
  }

  const std::string state = FreshToken();
  const std::string nonce = FreshToken();
  const std::string verifier = FreshToken();
  // The browser's address carries only this hash of the verifier. The verifier itself goes to the
  // token endpoint later and proves that the same program started the sign-in.
  auto digest = Sha256Sum(verifier);
  const std::string challenge =
      Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));

  // The callback server lives until Login returns; what its handler uses
  // is declared before it.
  Slot slot;
  std::string listen_addr;
  net::HttpServerOptions so;
  // Port 0 lets the system pick a free port, so the real address is known only after Start.
  so.address = "127.0.0.1:0";
  so.read_header_timeout = 5s;
  so.write_timeout = 5s;
  so.max_header_bytes = 8192;
  // The server may call the handler before listen_addr has been filled in below, so both sides
  // take this lock.
  std::mutex addr_mu;
  auto server = net::HttpServer::Start(so, [&](net::ServerRequest& req, net::ResponseWriter& w) {
    w.headers().Set("Cache-Control", "no-store");
    w.headers().Set("Referrer-Policy", "no-referrer");
    w.headers().Set("Content-Security-Policy", "default-src 'none'");
    std::string addr;
    {
      std::lock_guard lk(addr_mu);
      addr = listen_addr;
    }
    auto q = req.Query();
    auto states = q.find("state");
    // The request must be a GET for the exact loopback address and path, with exactly one state
    // value. The test for a missing state comes before the iterator is used, and the state is
    // compared in constant time.
    if (req.method != "GET" || req.host != addr || req.path != kCallbackPath || states == q.end() ||
        states->second.size() != 1 || !ConstantTimeEqual(states->second[0], state)) {
      return PlainError(w, 400, "Invalid callback");
    }
    // An empty outcome stands for a denied sign-in. A non-empty error wins over a code sent with
    // it, and a code outside 8 to 4096 characters, say one of 7, is cleared too.
    std::string outcome;
    auto codes = q.find("code");
    auto errors = q.find("error");
    if (codes != q.end() && codes->second.size() == 1) outcome = codes->second[0];
    if ((errors != q.end() && !errors->second[0].empty()) || outcome.size() < 8 || outcome.size() > 4096) {
      outcome.clear();
    }
    // An empty outcome is offered as well, so that Login ends at once with kSessionDenied and
    // doesn't wait for the deadline.
    if (!slot.Offer(std::move(outcome))) return PlainError(w, 409, "Callback already received");
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    LogDropped(w.Write(kReceivedPage), "identity callback: write page");
  });
  if (!server) return Fail(kLoginFailed);
  {
    std::lock_guard lk(addr_mu);
    listen_addr = (*server)->Addr();
  }
  // The token request must repeat this text exactly as the authorization request gave it, so both
  // use the one string.
  const std::string redirect = "http://" + listen_addr + std::string(kCallbackPath);

  std::string auth_url = doc.AuthorizationEndpoint;
  // The endpoint may already have a query of its own; the parameters are then appended with '&'.
  auth_url += auth_url.find('?') == std::string::npos ? '?' : '&';
  auth_url += net::EncodeQuery({{"client_id", client_id},
                                {"code_challenge", challenge},
                                {"code_challenge_method", "S256"},
                                {"nonce", nonce},
                                {"redirect_uri", redirect},
                                {"response_type", "code"},
                                {"scope", scopes},
                                {"state", state}});
  // The server is listening and listen_addr is set by now, so even an immediate callback can be
  // accepted.
  if (!opener(auth_url)) return Fail(kLoginFailed);

  std::optional<std::string> code = slot.Take(lctx);
  // No value means that the deadline or the caller's context ended the wait; an empty value is the
  // denial sent by the handler.
  if (!code) return Fail(kLoginFailed);
  if (code->empty()) return Fail(kSessionDenied);

  auto treq = net::NewRequest("POST", doc.TokenEndpoint,
                              net::EncodeQuery({{"client_id", client_id},
                                                {"code", *code},
                                                {"code_verifier", verifier},
                                                {"grant_type", "authorization_code"},
                                                {"redirect_uri", redirect}}));
  if (!treq) return Fail(kLoginFailed);
  treq->headers.Set("Content-Type", "application/x-www-form-urlencoded");
  std::string reply_text = ZEK_TRY(Fetch(lctx, *http, std::move(*treq)));
  auto reply = json::Parse(reply_text);
  if (!reply || !reply->IsObject()) return Fail(kLoginFailed);
  const json::Value* id_token = reply->Get("id_token");
  if (id_token == nullptr || !id_token->IsString()) return Fail(kLoginFailed);
  Identity out;
  // May still be empty here; the last check before the return refuses that.
  out.AccessToken = std::string(reply->GetString("access_token"));

  json::Value claims = ZEK_TRY(VerifyIDToken(lctx, *http, id_token->AsString(), issuer, doc.JwksURI, client_id));
  const json::Value* token_nonce = claims.Get("nonce");
  // Ties the ID token to this attempt, so a valid token issued for another sign-in is refused.
  if (token_nonce == nullptr || !token_nonce->IsString() || token_nonce->AsString() != nonce) {
    return Fail(kLoginFailed);
  }
  out.Subject = std::string(claims.GetString("sub"));
  if (out.Subject.empty()) return Fail(kLoginFailed);
  // The claim is optional. When present it must match, which binds the access token to the signed
  // ID token.
  if (const json::Value* at_hash = claims.Get("at_hash"); at_hash != nullptr) {
    if (!at_hash->IsString() || at_hash->AsString() != AccessTokenHash(out.AccessToken)) return Fail(kLoginFailed);
  }
  const json::Value* verified = claims.Get("email_verified");
  out.Email = std::string(claims.GetString("email"));
  // The claim must be the boolean true; the string "true" fails, and so does a missing claim.
  if (verified == nullptr || !verified->IsBool() || !verified->AsBool() || out.Email.empty() ||
      out.AccessToken.empty()) {
    return Fail(kLoginFailed);
  }
  return out;
}

Status OpenBrowser(std::string_view url) {
  auto u = net::ParseUrl(url);
  // Checked before the system is asked to open anything, so other schemes, an empty host or user
  // information never reach the platform call.
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->has_user) return Fail(kLoginFailed);
  if (!platform::OpenURL(url)) return Fail(kLoginFailed);
  return Ok();
}

}  // namespace zek::vpnclient::vyridentity
