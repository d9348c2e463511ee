// A throw-away certificate authority for tests: issues server and client
// certificates for loopback peers, all in memory (EC P-256, SHA-256).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zek::net {

struct IssuedCert {
  std::string cert_pem;  // leaf certificate
  std::string key_pem;   // its private key (PKCS#8 PEM)
};

struct IssueOptions {
  std::string common_name = "zek test peer";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  bool client = false;                    // client authentication instead of server
  int valid_days = 1;                     // negative: expired that many days ago
};

// What a certificate issued for a certificate request carries.
struct CsrIssueOptions {
  std::string common_name;                        // the subject (the request's own subject is not used)
  std::vector<std::string> dns_names;             // subjectAltName DNS entries
  std::chrono::seconds valid_for{86400};          // from now; negative: ended that long ago
  std::vector<std::string> usages{"clientAuth"};  // extended key usages ("clientAuth", "serverAuth", ...)
  bool ca = false;                                // basic constraints CA:TRUE
};

class TestCA {
 public:
  static Result<std::unique_ptr<TestCA>> New(const std::string& common_name = "zek test root");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The root certificate (PEM), for trust stores.
  const std::string& cert_pem() const { return cert_pem_; }
  Result<IssuedCert> Issue(const IssueOptions& opts) const;
  // A certificate (PEM) for the public key of a PKCS#10 request (PEM),
  // whose signature must verify.
  Result<std::string> IssueForCSR(std::string_view csr_pem, const CsrIssueOptions& opts) const;

 private:
  TestCA() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

}  // namespace zek::net
