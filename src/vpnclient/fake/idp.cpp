/*
 * Plays both ends of an authorization-code sign-in with PKCE. /authorize stores a grant under a
 * random code and redirects with that code; /token takes the grant out, compares it with the
 * posted form and answers with an access token and an ID token. The ID token is signed with the
 * key whose public half /jwks serves. PlayBrowser is the client side of the middle step, fetching
 * the authorization URL and then the redirect it yields. Faults, person, grants and last token are
 * touched by test and connection threads, so they stay under mu_, while key_ is filled before
 * serving begins and only read afterwards.
 */
#include "vpnclient/fake/idp.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/codec.h"
#include "base/json.h"
#include "net/tls.h"

namespace zek::vpnclient {
namespace {

// Gives the number as big-endian bytes without leading zeros, the form a JWK needs before
// base64url: an exponent of 65537 becomes the three bytes 01 00 01. OpenSSL allocates the BIGNUM
// because bn starts null, so it is freed here. A parameter the key lacks gives "".
std::string BnBytes(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return "";
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// A missing parameter and an empty one both come back as "", so callers check for presence with
// empty(). Of repeated parameters the first counts.
std::string First(const std::map<std::string, std::vector<std::string>>& q, const std::string& k) {
  auto it = q.find(k);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

// The PKCE transform: the 32 raw digest bytes are encoded, not their hex form. /token compares the
// result with the challenge that /authorize stored.
std::string S256(std::string_view verifier) {
  auto d = Sha256Sum(verifier);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace

// Owns the key pair; n and e are the raw bytes from BnBytes, not yet base64url. A copy would free
// pkey twice, so it is shared through the pointer only.
struct FakeIdP::Key {
  EVP_PKEY* pkey = nullptr;
  std::string n, e;
  ~Key() { EVP_PKEY_free(pkey); }
};

Result<std::unique_ptr<FakeIdP>> FakeIdP::Start(const net::TestCA& ca) {
  std::unique_ptr<FakeIdP> p(new FakeIdP());
  p->key_ = std::make_shared<Key>();
  p->key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (p->key_->pkey == nullptr) return Fail(NewError("fake idp: key generation failed"));
  p->key_->n = BnBytes(p->key_->pkey, OSSL_PKEY_PARAM_RSA_N);
  p->key_->e = BnBytes(p->key_->pkey, OSSL_PKEY_PARAM_RSA_E);
  // Comes last because a request may arrive on another thread as soon as the server runs, and
  // Serve reads key_ without a lock. If it fails, p is destroyed and Close copes with the null
  // server_.
  ZEK_TRY(p->StartService(ca, {}));
  return p;
}

FakeIdP::~FakeIdP() { Close(); }

void FakeIdP::SetFaults(IdpFaults f) {
  std::lock_guard lk(mu_);
  faults_ = std::move(f);
}

void FakeIdP::SetPerson(std::string subject, std::string email) {
  std::lock_guard lk(mu_);
  subject_ = std::move(subject);
  email_ = std::move(email);
}

std::string FakeIdP::LastAccessToken() const {
  std::lock_guard lk(mu_);
  return last_token_;
}

// Copies the shared state under mu_ and builds the token from the copies. The caller must not hold
// mu_, which is not recursive.
std::string FakeIdP::IDToken(const std::string& client_id, const std::string& nonce, const std::string& access_token) {
  IdpFaults f;
  std::string subject, email;
  {
    std::lock_guard lk(mu_);
    f = faults_;
    subject = subject_;
    email = email_;
  }
  json::Value h = json::Value::MakeObject();
  h.Set("alg", json::Value::String(f.alg));
  h.Set("kid", json::Value::String("k1"));
  h.Set("typ", json::Value::String("JWT"));
  const int64_t now = Time::Now().Unix();
  json::Value c = json::Value::MakeObject();
  c.Set("iss", json::Value::String(f.issuer_claim.empty() ? Issuer() : f.issuer_claim));
  c.Set("sub", json::Value::String(subject));
  c.Set("aud", json::Value::String(f.audience.empty() ? client_id : f.audience));
  c.Set("iat", json::Value::Int(now));
  // With now at 1000, a good token ends at 1300 and an expired one at 940, which is also before
  // its own iat.
  c.Set("exp", json::Value::Int(f.expired ? now - 60 : now + 300));
  c.Set("nonce", json::Value::String(f.wrong_nonce ? nonce + "x" : nonce));
  auto sum = Sha256Sum(access_token);
  // OpenID Connect takes the left half of the access token's hash: 16 of the 32 bytes of SHA-256.
  std::string at_hash = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 16));
  c.Set("at_hash", json::Value::String(f.wrong_at_hash ? Base64URLEncode("not the hash of it") : at_hash));
  if (!f.no_email) c.Set("email", json::Value::String(email));
  c.Set("email_verified", json::Value::Bool(!f.unverified_email));

  // The signature covers exactly these encoded bytes, so the same string is returned in front of
  // it and the JSON is not written again.
  std::string signing = Base64URLEncode(json::Write(h)) + "." + Base64URLEncode(json::Write(c));
  std::string sig;
  if (f.alg == "RS256") {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_->pkey);
    // With no output buffer this only reports the largest signature size, 256 bytes for the
    // 2048-bit key. The second call signs and sets the real length.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
    sig.resize(len);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
  } else if (f.alg == "HS256") {
    unsigned char mac[32];
    unsigned int len = 0;
    // The secret is the same modulus that /jwks publishes as "n", so a client that lets the
    // token's alg choose the method could compute a matching MAC.
    HMAC(EVP_sha256(), key_->n.data(), static_cast<int>(key_->n.size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
    sig.assign(reinterpret_cast<char*>(mac), len);
  }
  // For any other alg, such as "none", sig is still empty and nothing has been signed.
  return signing + "." + Base64URLEncode(sig);
}

void FakeIdP::Serve(net::ServerRequest& req, net::ResponseWriter& w, const FakeRequest& logged,
                    std::optional<FakeReply> scripted) {
  // A scripted reply replaces the endpoint entirely: a scripted "POST /token" neither uses up a
  // grant nor changes last_token_.
  if (scripted) return Reply(w, scripted->status, scripted->body, scripted->headers);
  IdpFaults f;
  {
    std::lock_guard lk(mu_);
    f = faults_;
  }
  const std::string base = Issuer();
  const std::string kind = FakeKind(logged);
  if (kind == "GET /.well-known/openid-configuration") {
    json::Value d = json::Value::MakeObject();
    auto pick = [](const std::string& fault, const std::string& own) {
      return json::Value::String(fault.empty() ? own : fault);
    };
    d.Set("issuer", pick(f.discovery_issuer, base));
    d.Set("authorization_endpoint", pick(f.authorization_endpoint, base + "/authorize"));
    d.Set("token_endpoint", pick(f.token_endpoint, base + "/token"));
    d.Set("jwks_uri", pick(f.jwks_uri, base + "/jwks"));
    d.Set("response_types_supported", json::Value::MakeArray({json::Value::String("code")}));
    d.Set("id_token_signing_alg_values_supported", json::Value::MakeArray({json::Value::String("RS256")}));
    return Reply(w, 200, json::Write(d));
  }
  if (kind == "GET /jwks") {
    json::Value k = json::Value::MakeObject();
    k.Set("kty", json::Value::String("RSA"));
    // Must equal the kid in the header IDToken writes, since clients find the key by it.
    k.Set("kid", json::Value::String("k1"));
    k.Set("use", json::Value::String("sig"));
    k.Set("alg", json::Value::String("RS256"));
    k.Set("n", json::Value::String(Base64URLEncode(key_->n)));
    k.Set("e", json::Value::String(Base64URLEncode(key_->e)));
    json::Value set = json::Value::MakeObject();
    set.Set("keys", json::Value::MakeArray({k}));
    return Reply(w, 200, json::Write(set));
  }
  if (kind == "GET /authorize") {
    auto q = net::ParseQuery(logged.query);
    std::string redirect = First(q, "redirect_uri"), state = First(q, "state");
    // PKCE with S256 is required, and a bad request gets a plain 400 instead of a redirect. A
    // missing state or nonce is accepted and carried on as empty.
    if (First(q, "response_type") != "code" || First(q, "code_challenge_method") != "S256" || redirect.empty() ||
        First(q, "code_challenge").empty() || First(q, "client_id").empty()) {
      return Reply(w, 400, R"({"error":"invalid_request"})");
    }
    std::string location = redirect + "?";
    if (f.deny) {
      location += "error=access_denied&state=" + net::QueryEscape(state);
    } else {
      std::string code = Base64URLEncode(RandomBytes(24));
      {
        std::lock_guard lk(mu_);
        // Keeps what /token has to compare, and the nonce, which the token request does not carry
        // but the ID token must repeat.
        grants_[code] = Grant{First(q, "client_id"), redirect, First(q, "code_challenge"), First(q, "nonce")};
      }
      location += "code=" + net::QueryEscape(code) + "&state=" + net::QueryEscape(state);
    }
    w.headers().Set("Location", location);
    return Reply(w, 302, "");
  }
  if (kind == "POST /token") {
    auto form = net::ParseQuery(logged.body);
    Grant g;
    bool known = false;
    {
      std::lock_guard lk(mu_);
      auto it = grants_.find(First(form, "code"));
      if (it != grants_.end()) {
        g = it->second;
        known = true;
        // Erased before the form is checked, so a code works once and even a failed exchange uses
        // it up.
        grants_.erase(it);
      }
    }
    if (First(form, "grant_type") != "authorization_code" || !known || First(form, "redirect_uri") != g.redirect_uri ||
        First(form, "client_id") != g.client_id || S256(First(form, "code_verifier")) != g.challenge) {
      return Reply(w, 400, R"({"error":"invalid_grant"})");
    }
    std::string token = Base64URLEncode(RandomBytes(32));
    {
      std::lock_guard lk(mu_);
      // The lock ends with this block because IDToken, called below, takes mu_ itself.
      last_token_ = token;
    }
    json::Value r = json::Value::MakeObject();
    r.Set("access_token", json::Value::String(token));
    r.Set("token_type", json::Value::String("Bearer"));
    r.Set("expires_in", json::Value::Int(3600));
    r.Set("id_token", json::Value::String(IDToken(g.client_id, g.nonce, token)));
    return Reply(w, 200, json::Write(r));
  }
  Reply(w, 404, "");
}

Result<int> FakeIdP::PlayBrowser(std::string_view url, const std::string& root_pem) {
  // Trusts the given root alone, so a provider certificate from another CA fails the first
  // request.
  auto tls = ZEK_TRY(net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {root_pem}}));
  net::HttpClient https({.tls = tls, .keep_alive = false});
  auto req = ZEK_TRY(net::NewRequest("GET", url));
  auto resp = ZEK_TRY(https.Do(Ctx(), req));
  std::string location = resp->headers.Get("Location");
  // Needs the 302 itself, not the page behind it. A denied sign-in is no error here: it also
  // redirects, and the callback's status is returned.
  if (resp->status != 302 || location.empty())
    return Fail(NewError("fake idp: the authorization answered {}", resp->status));
  net::HttpClient http({.keep_alive = false});
  auto back = ZEK_TRY(net::NewRequest("GET", location));
  auto cb = ZEK_TRY(http.Do(Ctx(), back));
  return cb->status;
}

}  // namespace zek::vpnclient
