/*
 * Answers enrolment requests by signing the device's key with the test CA, with faults set in
 * advance by the test. A scripted reply goes out first; otherwise Serve checks the request, takes
 * a copy of the current EnrollIssue and builds certificate and answer from it. The CA is held by
 * reference and must outlive the service.
 */
#include "vpnclient/fake/enroll.h"

#include "base/codec.h"
#include "base/json.h"

namespace zek::vpnclient {

Result<std::unique_ptr<FakeEnrollment>> FakeEnrollment::Start(const net::TestCA& ca) {
  std::unique_ptr<FakeEnrollment> e(new FakeEnrollment(ca));
  ZEK_TRY(e->StartService(ca, {.min_version = net::TlsVersion::k13, .max_version = net::TlsVersion::k13}));
  return e;
}

// Closes here, not in the base, because Serve uses this class's members and they must still exist
// while requests run.
FakeEnrollment::~FakeEnrollment() { Close(); }

std::string FakeEnrollment::DeviceID(const std::string& account) {
  // The length is in bytes: a 128-byte account gets 7 + 16 = 23 characters.
  return "device-" + (account.size() <= 32 ? account : Sha256Hex(account).substr(0, 16));
}

void FakeEnrollment::SetIssue(EnrollIssue issue) {
  std::lock_guard lk(mu_);
  issue_ = std::move(issue);
}

void FakeEnrollment::Serve(net::ServerRequest& req, net::ResponseWriter& w, const FakeRequest& logged,
                           std::optional<FakeReply> scripted) {
  if (scripted) return Reply(w, scripted->status, scripted->body, scripted->headers);
  if (FakeKind(logged) != "POST /v1/enroll") return Reply(w, 404, "");
  auto body = json::Parse(logged.body, json::Mode::kStrict);
  if (!body || !body->IsObject() || body->GetString("account").empty() || body->GetString("csr").empty() ||
      (body->GetString("access_token").empty() && body->GetString("password").empty())) {
    return Reply(w, 400, R"({"error":"bad request"})");
  }
  EnrollIssue issue;
  {
    std::lock_guard lk(mu_);
    // Copied so that signing runs without the lock.
    issue = issue_;
  }
  const std::string device = DeviceID(std::string(body->GetString("account")));
  auto cert =
      ca_.IssueForCSR(body->GetString("csr"), {.common_name = issue.common_name.empty() ? device : issue.common_name,
                                               .dns_names = {"device.zek.test"},
                                               .valid_for = issue.valid_for,
                                               .usages = issue.usages,
                                               .ca = issue.ca});
  if (!cert) return Reply(w, 400, R"({"error":"bad certificate request"})");
  json::Value r = json::Value::MakeObject();
  // Stays the true id even when the issue sets another common name, which gives the client a
  // mismatch to refuse.
  r.Set("device_id", json::Value::String(device));
  r.Set("certificate", json::Value::String(*cert));
  if (!body->GetString("access_token").empty()) {
    r.Set("identity_session", json::Value::String(issue.session));
    r.Set("email", json::Value::String(issue.email));
  }
  std::string text = json::Write(r);
  // Goes in before the closing brace: {"a":1} becomes {"a":1,"note":"hi"}.
  if (!issue.extra_member.empty()) text.insert(text.size() - 1, "," + issue.extra_member);
  Reply(w, 200, text);
}

}  // namespace zek::vpnclient
