/*
 * Answers OAuth sign-in, token, profile and Gmail message requests from in-memory tables, so
 * client code can run the whole mail flow against a local server. Serve routes each request: the
 * authorization page stores a one-time code, Token trades it for access and refresh tokens, and
 * the profile and mailbox routes demand one of those access tokens. The setters change what later
 * requests see, and mu_ guards the tables and settings they share with the handlers. Authorize and
 * PlayBrowser stand at the other end and act as the user's browser.
 */
#include "mailnet/fake/google.h"

#include "base/codec.h"
#include "net/http.h"
#include "net/tls.h"
#include "net/url.h"

namespace zek::mailnet {
namespace {

constexpr std::string_view kMessages = "/gmail/v1/users/me/messages";

// Returns the first value when a key repeats, and "" when it is absent, so callers can't tell a
// missing parameter from an empty one.
std::string First(const std::map<std::string, std::vector<std::string>>& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second[0];
}

// Builds the default document for an id that SetMessage never stored. Everything variable derives
// from the id, so a test can predict the content: id "m1" gives subject "Message m1" and a body
// that decodes to "Body of m1".
std::string Plain(const std::string& id) {
  json::Value h = json::Value::MakeArray();
  auto header = [&](const char* name, std::string value) {
    json::Value v = json::Value::MakeObject();
    v.Set("name", json::Value::String(name));
    v.Set("value", json::Value::String(std::move(value)));
    h.Push(std::move(v));
  };
  header("From", "Sender <sender@example.test>");
  header("Subject", "Message " + id);
  header("Date", "Mon, 1 Jan 2024 10:00:00 +0000");
  json::Value body = json::Value::MakeObject();
  body.Set("data", json::Value::String(Base64URLEncode("Body of " + id)));
  json::Value payload = json::Value::MakeObject();
  payload.Set("mimeType", json::Value::String("text/plain"));
  payload.Set("headers", std::move(h));
  payload.Set("body", std::move(body));
  json::Value labels = json::Value::MakeArray();
  labels.Push(json::Value::String("INBOX"));
  labels.Push(json::Value::String("UNREAD"));
  json::Value m = json::Value::MakeObject();
  m.Set("id", json::Value::String(id));
  m.Set("threadId", json::Value::String(id));
  m.Set("labelIds", std::move(labels));
  // The snippet holds an HTML entity on purpose of the format: a reader that shows it as text has
  // to decode &amp; first.
  m.Set("snippet", json::Value::String("Hello &amp; welcome, " + id));
  m.Set("payload", std::move(payload));
  return json::Write(m);
}

}  // namespace

// If StartService fails, the error is returned and the unique_ptr destroys the object, so Close
// also runs on a service that never started.
Result<std::unique_ptr<FakeGoogle>> FakeGoogle::Start(const net::TestCA& ca) {
  std::unique_ptr<FakeGoogle> g(new FakeGoogle());
  ZEK_TRY(g->StartService(ca, {}));
  return g;
}

// Close is called in this body because members are destroyed after it, and Serve uses them.
FakeGoogle::~FakeGoogle() { Close(); }

GmailEndpoints FakeGoogle::Endpoints() const {
  std::string base = BaseUrl();
  return {base + "/o/oauth2/v2/auth", base + "/token", base + "/gmail/v1/users/me/profile", base};
}

// The scope is copied into each code as it is issued, so a change affects later sign-ins but not
// codes or refresh tokens already granted.
void FakeGoogle::SetScope(std::string scope) {
  std::lock_guard lk(mu_);
  scope_ = std::move(scope);
}
void FakeGoogle::SetDeny(bool deny) {
  std::lock_guard lk(mu_);
  deny_ = deny;
}
void FakeGoogle::SetRefreshRotates(bool rotate) {
  std::lock_guard lk(mu_);
  rotate_ = rotate;
}
void FakeGoogle::SetEmail(std::string email) {
  std::lock_guard lk(mu_);
  email_ = std::move(email);
}
void FakeGoogle::SetListing(const std::string& label, std::vector<std::string> ids, std::string next,
                            const std::string& page) {
  std::lock_guard lk(mu_);
  // A first page is keyed by the label alone and a later one by label, newline and page token, for
  // example "INBOX" and "INBOX\np2". Mailbox builds its keys the same way, so both must change
  // together.
  listings_[page.empty() ? label : label + "\n" + page] = {std::move(ids), std::move(next)};
}
void FakeGoogle::SetMessage(const std::string& id, std::string document) {
  std::lock_guard lk(mu_);
  messages_[id] = std::move(document);
}
void FakeGoogle::SetDelay(const std::string& id, Duration d) {
  std::lock_guard lk(mu_);
  delays_[id] = d;
}
// Status 0 amounts to no failure, because Mailbox uses 0 for "none set".
void FakeGoogle::SetFailure(const std::string& id, int status) {
  std::lock_guard lk(mu_);
  failures_[id] = status;
}
int FakeGoogle::TokenGrants() const {
  std::lock_guard lk(mu_);
  return grants_;
}

// Takes mu_ itself, so Serve and Mailbox call it before they lock.
bool FakeGoogle::Authorised(const net::Header& h) const {
  std::string v = h.Get("Authorization");
  if (!v.starts_with("Bearer ")) return false;
  std::lock_guard lk(mu_);
  return std::find(access_.begin(), access_.end(), v.substr(7)) != access_.end();
}

void FakeGoogle::Serve(net::ServerRequest&, net::ResponseWriter& w, const vpnclient::FakeRequest& r,
                       std::optional<vpnclient::FakeReply> scripted) {
  // A scripted reply wins over the routes below, except a 200 with an empty body, which counts as
  // no script and falls through.
  if (scripted && (scripted->status != 200 || !scripted->body.empty())) {
    return Reply(w, scripted->status, scripted->body, scripted->headers);
  }
  if (r.method == "GET" && r.path == "/o/oauth2/v2/auth") {
    auto q = net::ParseQuery(r.query);
    std::string redirect = First(q, "redirect_uri"), state = First(q, "state");
    if (First(q, "response_type") != "code" || First(q, "code_challenge_method") != "S256" || redirect.empty()) {
      return Reply(w, 400, R"({"error":"invalid_request"})");
    }
    std::string location;
    {
      std::lock_guard lk(mu_);
      if (deny_) {
        location = redirect + "?error=access_denied&state=" + net::QueryEscape(state);
      } else {
        std::string code = "4/" + Base64URLEncode(RandomBytes(24));
        // The code keeps the client, redirect address and challenge it was issued for; Token
        // compares all three when the code is redeemed.
        codes_[code] = {First(q, "client_id"), redirect, First(q, "code_challenge"), scope_};
        location = redirect + "?state=" + net::QueryEscape(state) + "&code=" + net::QueryEscape(code) +
                   "&scope=" + net::QueryEscape(scope_);
      }
    }
    net::Header h;
    h.Set("Location", location);
    return Reply(w, 302, "", h);
  }
  if (r.method == "POST" && r.path == "/token") return Token(w, r);
  if (r.method == "GET" && r.path == "/gmail/v1/users/me/profile") {
    if (!Authorised(r.headers)) return Reply(w, 401, R"({"error":{"code":401}})");
    json::Value v = json::Value::MakeObject();
    std::lock_guard lk(mu_);
    v.Set("emailAddress", json::Value::String(email_));
    return Reply(w, 200, json::Write(v));
  }
  if (r.method == "GET" && r.path.starts_with(kMessages)) return Mailbox(w, r);
  Reply(w, 404, R"({"error":{"code":404}})");
}

// Holds mu_ from the lookup to the reply, so two requests can't redeem the same code or rotate the
// same refresh token.
void FakeGoogle::Token(net::ResponseWriter& w, const vpnclient::FakeRequest& r) {
  auto form = net::ParseQuery(r.body);
  std::string grant = First(form, "grant_type");
  json::Value v = json::Value::MakeObject();
  std::lock_guard lk(mu_);
  std::string scope;
  if (grant == "authorization_code") {
    auto it = codes_.find(First(form, "code"));
    if (it == codes_.end()) return Reply(w, 400, R"({"error":"invalid_grant"})");
    Grant g = it->second;
    // Erased before the checks below, so a code works once at most: after a wrong verifier, a
    // retry with the right one also gets invalid_grant.
    codes_.erase(it);
    auto digest = Sha256Sum(First(form, "code_verifier"));
    // The S256 proof is the base64url form of the 32 raw digest bytes, not of their hex text.
    std::string proof = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
    if (g.client_id != First(form, "client_id") || g.redirect_uri != First(form, "redirect_uri") ||
        proof != g.challenge) {
      return Reply(w, 400, R"({"error":"invalid_grant"})");
    }
    std::string refresh = "1//rt-" + std::to_string(++serial_);
    refresh_[refresh] = g.scope;
    v.Set("refresh_token", json::Value::String(refresh));
    scope = g.scope;
  } else if (grant == "refresh_token") {
    auto it = refresh_.find(First(form, "refresh_token"));
    if (it == refresh_.end()) return Reply(w, 400, R"({"error":"invalid_grant"})");
    scope = it->second;
    // With rotation the old refresh token stops working at once and the reply carries its
    // successor with the same scope. Without it the reply has no refresh_token, and the client
    // must keep the one it has.
    if (rotate_) {
      refresh_.erase(it);
      std::string refresh = "1//rt-" + std::to_string(++serial_);
      refresh_[refresh] = scope;
      v.Set("refresh_token", json::Value::String(refresh));
    }
  } else {
    return Reply(w, 400, R"({"error":"unsupported_grant_type"})");
  }
  // Both token kinds draw on serial_, so numbers don't repeat: from 0, a code exchange yields
  // "1//rt-1" and "ya29.at-2".
  std::string access = "ya29.at-" + std::to_string(++serial_);
  access_.push_back(access);
  // Counts successful grants of both types; the rejected ones returned earlier.
  ++grants_;
  v.Set("access_token", json::Value::String(access));
  v.Set("expires_in", json::Value::Int(3599));
  v.Set("scope", json::Value::String(scope));
  v.Set("token_type", json::Value::String("Bearer"));
  Reply(w, 200, json::Write(v));
}

void FakeGoogle::Mailbox(net::ResponseWriter& w, const vpnclient::FakeRequest& r) {
  if (!Authorised(r.headers)) return Reply(w, 401, R"({"error":{"code":401}})");
  std::string rest = r.path.substr(kMessages.size());
  if (rest.empty()) {
    auto q = net::ParseQuery(r.query);
    json::Value v = json::Value::MakeObject();
    std::lock_guard lk(mu_);
    std::string key = First(q, "labelIds");
    // A page token with no listing of its own falls back to the label's first page.
    if (std::string page = First(q, "pageToken"); !page.empty() && listings_.contains(key + "\n" + page)) {
      key += "\n" + page;
    }
    // An unknown label gets an empty entry here, which yields a reply without "messages" and with
    // an estimate of 0.
    const auto& [ids, next] = listings_[key];
    if (!ids.empty()) {
      json::Value list = json::Value::MakeArray();
      for (const auto& id : ids) {
        json::Value m = json::Value::MakeObject();
        m.Set("id", json::Value::String(id));
        m.Set("threadId", json::Value::String(id));
        list.Push(std::move(m));
      }
      v.Set("messages", std::move(list));
    }
    if (!next.empty()) v.Set("nextPageToken", json::Value::String(next));
    v.Set("resultSizeEstimate", json::Value::Int(static_cast<int64_t>(ids.size())));
    return Reply(w, 200, json::Write(v));
  }
  std::string id = rest.substr(1);
  int now = ++inflight_;
  // Raises the recorded peak to now unless it is already as high. A failed exchange reloads seen,
  // so with now at 3 and another thread storing 4, the loop ends and keeps 4.
  for (int seen = max_inflight_.load(); now > seen && !max_inflight_.compare_exchange_weak(seen, now);) {
  }
  std::string doc;
  int failure = 0;
  {
    std::unique_lock lk(mu_);
    auto d = delays_.find(id);
    // The wait releases mu_, so delayed requests overlap and show up in the peak; closed_ ends it
    // early. Failure and document are looked up afterwards, so changes made during the delay still
    // count.
    if (d != delays_.end()) cv_.wait_for(lk, d->second, [&] { return closed_; });
    auto f = failures_.find(id);
    if (f != failures_.end()) failure = f->second;
    auto m = messages_.find(id);
    doc = m != messages_.end() ? m->second : Plain(id);
  }
  // Lowered before the reply is written, so the count covers the delay and lookup only.
  --inflight_;
  if (failure != 0) return Reply(w, failure, R"({"error":{"code":)" + std::to_string(failure) + "}}");
  Reply(w, 200, doc);
}

// Returns the redirect target without visiting it, and needs the client to hand back the 302
// itself. A denied sign-in also succeeds here, with error=access_denied in the address.
Result<std::string> FakeGoogle::Authorize(std::string_view url, const std::string& root_pem) {
  auto tls = ZEK_TRY(net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {root_pem}}));
  net::HttpClient https({.tls = tls, .timeout = std::chrono::seconds(20)});
  auto req = ZEK_TRY(net::NewRequest("GET", url));
  auto resp = ZEK_TRY(https.Do(Ctx(), req));
  if (resp->status != 302) return Fail(NewError("the authorization page answered {}", resp->status));
  return resp->headers.Get("Location");
}

Result<std::pair<int, std::string>> FakeGoogle::PlayBrowser(std::string_view url, const std::string& root_pem) {
  std::string callback = ZEK_TRY(Authorize(url, root_pem));
  net::HttpClient http({.timeout = std::chrono::seconds(60)});
  auto req = ZEK_TRY(net::NewRequest("GET", callback));
  auto resp = ZEK_TRY(http.Do(Ctx(), req));
  // Reads at most 1 MiB, and a failed read gives an empty body rather than an error.
  std::string body = resp->ReadAll(1 << 20).value_or("");
  return std::pair<int, std::string>{resp->status, body};
}

}  // namespace zek::mailnet
