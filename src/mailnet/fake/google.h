// A stand-in for Google's OAuth 2.0 for installed applications and the
// Gmail API, on one loopback HTTPS server with a certificate of a test CA:
// an authorization page that consents at once (302 to the redirect with a
// code and the state), a token endpoint that checks the PKCE verifier and
// answers code and refresh grants, the profile, and a mailbox whose
// listings are set by the test and whose messages come from fixture
// documents. Faults, statuses and delays are set per test.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mailnet/gmail.h"
#include "vpnclient/fake/service.h"

namespace zek::mailnet {

class FakeGoogle : public vpnclient::FakeService {
 public:
  static Result<std::unique_ptr<FakeGoogle>> Start(const net::TestCA& ca);
  ~FakeGoogle() override;

  // Every endpoint on this server.
  GmailEndpoints Endpoints() const;

  // What the next grants carry (kGmailReadScope by default).
  void SetScope(std::string scope);
  // The authorization page answers error=access_denied.
  void SetDeny(bool deny);
  // A refresh also answers a new refresh token.
  void SetRefreshRotates(bool rotate);
  void SetEmail(std::string email);
  // The listing of a label ("INBOX", "SENT") and its next page token; with
  // a page token, the listing of that page (other pages get the first).
  void SetListing(const std::string& label, std::vector<std::string> ids, std::string next = "",
                  const std::string& page = "");
  // The full document of a message (without one, a plain message is made).
  void SetMessage(const std::string& id, std::string document);
  // The message's replies wait this long.
  void SetDelay(const std::string& id, Duration d);
  // The message's metadata request fails with this status.
  void SetFailure(const std::string& id, int status);

  // The most message requests that were in flight at once.
  int MaxInFlight() const { return max_inflight_.load(); }
  // Token requests answered so far.
  int TokenGrants() const;

  // Asks the authorization page (trusting root_pem) and gives the place it
  // sends the browser to.
  static Result<std::string> Authorize(std::string_view url, const std::string& root_pem);
  // Plays the browser: the authorization page, then its redirect to the
  // callback. The callback's status and body.
  static Result<std::pair<int, std::string>> PlayBrowser(std::string_view url, const std::string& root_pem);

 private:
  FakeGoogle() = default;
  void Serve(net::ServerRequest& req, net::ResponseWriter& w, const vpnclient::FakeRequest& logged,
             std::optional<vpnclient::FakeReply> scripted) override;
  void Token(net::ResponseWriter& w, const vpnclient::FakeRequest& r);
  void Mailbox(net::ResponseWriter& w, const vpnclient::FakeRequest& r);
  bool Authorised(const net::Header& h) const;

  struct Grant {
    std::string client_id, redirect_uri, challenge, scope;
  };
  std::map<std::string, Grant> codes_;          // by code
  std::map<std::string, std::string> refresh_;  // refresh token -> scope
  std::vector<std::string> access_;
  std::string scope_{kGmailReadScope};
  std::string email_ = "reader@example.test";
  bool deny_ = false, rotate_ = false;
  std::map<std::string, std::pair<std::vector<std::string>, std::string>> listings_;
  std::map<std::string, std::string> messages_;
  std::map<std::string, Duration> delays_;
  std::map<std::string, int> failures_;
  int grants_ = 0, serial_ = 0;
  std::atomic<int> inflight_{0}, max_inflight_{0};
};

}  // namespace zek::mailnet
