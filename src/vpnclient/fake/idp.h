// A stand-in OpenID provider for the identity sign-in: discovery, an
// authorization endpoint that answers 302 to the callback, a token endpoint
// that checks the PKCE verifier and signs an RS256 ID token, and the key
// set. Faults are set per test; a browser stand-in drives the flow.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "vpnclient/fake/service.h"

namespace zek::vpnclient {

// What the provider does wrong (everything right by default).
struct IdpFaults {
  bool deny = false;          // the authorization answers error=access_denied
  std::string alg = "RS256";  // "HS256" (signed with the key set's modulus as secret) or "none"
  bool wrong_nonce = false;
  bool wrong_at_hash = false;
  bool expired = false;
  bool unverified_email = false;  // "email_verified": false
  bool no_email = false;
  std::string issuer_claim;  // "iss" of the token when not empty
  std::string audience;      // "aud" of the token when not empty
  // Discovery members replacing the provider's own when not empty.
  std::string discovery_issuer, authorization_endpoint, token_endpoint, jwks_uri;
};

class FakeIdP : public FakeService {
 public:
  // Serves HTTPS with a certificate of `ca`.
  static Result<std::unique_ptr<FakeIdP>> Start(const net::TestCA& ca);
  ~FakeIdP() override;

  // "https://127.0.0.1:port": the issuer.
  std::string Issuer() const { return BaseUrl(); }
  void SetFaults(IdpFaults f);
  // The person who signs in.
  void SetPerson(std::string subject, std::string email);
  // The access token issued last.
  std::string LastAccessToken() const;

  // Plays the browser for an authorization URL: asks the provider (trusting
  // `root_pem`) and follows its redirect to the callback. The callback's
  // status, or the error of either request.
  static Result<int> PlayBrowser(std::string_view url, const std::string& root_pem);

 private:
  FakeIdP() = default;
  void Serve(net::ServerRequest& req, net::ResponseWriter& w, const FakeRequest& logged,
             std::optional<FakeReply> scripted) override;
  std::string IDToken(const std::string& client_id, const std::string& nonce, const std::string& access_token);

  struct Grant {
    std::string client_id, redirect_uri, challenge, nonce;
  };
  struct Key;
  std::shared_ptr<Key> key_;
  IdpFaults faults_;
  std::string subject_ = "person-1", email_ = "person@example.test";
  std::map<std::string, Grant> grants_;  // by code
  std::string last_token_;
};

}  // namespace zek::vpnclient
