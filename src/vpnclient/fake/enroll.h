// A stand-in enrolment service: POST /v1/enroll over TLS without a client
// certificate, signing the request's key with a test CA (the gateway's, so
// that the gateway accepts the device) and answering the device id, the
// certificate, an identity session and an e-mail address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpnclient/fake/service.h"

namespace zek::vpnclient {

// What the next certificates look like (a correct answer by default).
struct EnrollIssue {
  std::chrono::seconds valid_for = std::chrono::hours(24);
  std::string common_name;  // empty: the device id
  std::vector<std::string> usages{"clientAuth"};
  bool ca = false;
  std::string session = std::string(43, 'S');  // the identity session answered
  std::string email = "person@example.test";
  std::string extra_member;  // a further member of the answer ("name":value)
};

class FakeEnrollment : public FakeService {
 public:
  static Result<std::unique_ptr<FakeEnrollment>> Start(const net::TestCA& ca);
  ~FakeEnrollment() override;
  std::string Endpoint() const { return BaseUrl(); }
  void SetIssue(EnrollIssue issue);
  // The device id given to an account: "device-" and the account, or a
  // digest of a long one (a common name holds 64 characters at most).
  static std::string DeviceID(const std::string& account);

 private:
  explicit FakeEnrollment(const net::TestCA& ca) : ca_(ca) {}
  void Serve(net::ServerRequest& req, net::ResponseWriter& w, const FakeRequest& logged,
             std::optional<FakeReply> scripted) override;

  const net::TestCA& ca_;
  EnrollIssue issue_;
};

}  // namespace zek::vpnclient
