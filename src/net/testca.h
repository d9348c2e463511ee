// A throw-away certificate authority for tests: issues server and client
// certificates for loopback peers, all in memory (EC P-256, SHA-256).
#pragma once

#include <memory>
#include <string>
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

class TestCA {
 public:
  static Result<std::unique_ptr<TestCA>> New(const std::string& common_name = "zek test root");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The root certificate (PEM), for trust stores.
  const std::string& cert_pem() const { return cert_pem_; }
  Result<IssuedCert> Issue(const IssueOptions& opts) const;

 private:
  TestCA() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

}  // namespace zek::net
