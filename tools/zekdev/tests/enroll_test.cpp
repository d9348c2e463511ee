// The secure network's enrolment with zekdev killed in the middle of it.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/process.h"
#include "vpnclient/enroll.h"
#include "vpnclient/testutil_test.h"

namespace zek::vpnclient {
namespace {

using testutil::EnrollTest;
using testutil::kSecret;

// Public key of a certificate request.
std::string CSRKey(std::string_view csr) {
  // The BIO reads straight from csr's memory without copying it, so it must not outlive csr; it is
  // freed as soon as the request is parsed.
  BIO* b = BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EVP_PKEY* k = req ? X509_REQ_get_pubkey(req) : nullptr;
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself and returns its length, which is why der
  // is released with OPENSSL_free below. Text that does not parse leaves n at 0 and gives an empty
  // string.
  int n = k ? i2d_PUBKEY(k, &der) : 0;
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  X509_REQ_free(req);
  return out;
}

TEST_F(EnrollTest, KeyWrittenBeforeAKillIsReused) {
  const std::string zekdev = std::string(ZEK_BINARY_DIR) + "/tools/zekdev/zekdev";
  ASSERT_TRUE(std::filesystem::exists(zekdev)) << "build zekdev first";
  enroll_->Script("POST /v1/enroll", {.hang = true});
  env_.Set("ZEK_TEST_SECRET", kSecret);
  auto child = platform::Process::Start(
      {.Program = zekdev,
       .Args = {"vpn", "open-account", "--config", path_, "--account", "alice", "--secret-env", "ZEK_TEST_SECRET"}});
  ASSERT_TRUE(child);
  // The kill must wait for the request to arrive: a child killed earlier might not have written
  // its key yet, and the checks below would then fail.
  ASSERT_TRUE(enroll_->WaitFor("POST /v1/enroll", 1));
  ASSERT_TRUE((*child)->KillTree());
  (*child)->Wait(Ctx());

  Config raw = Raw();
  ASSERT_TRUE(raw.Devices.contains("alice"));
  // A stored key beside an empty certificate is the half-finished state that the second enrolment
  // has to pick up.
  EXPECT_EQ(raw.Devices["alice"].Certificate, "");
  const std::string key = raw.Devices["alice"].EncryptedKey;
  ASSERT_TRUE(OpenAccount(Ctx(), path_, "alice", kSecret));
  EXPECT_EQ(Raw().Devices["alice"].EncryptedKey, key);
  auto log = enroll_->Log();
  ASSERT_EQ(log.size(), 2u);
  // The config check shows the stored key was kept; this one shows that both requests carried it.
  // Only the public keys are compared, since a request holds more than its key.
  EXPECT_EQ(CSRKey(json::Parse(log[0].body)->GetString("csr")), CSRKey(json::Parse(log[1].body)->GetString("csr")));
}

}  // namespace
}  // namespace zek::vpnclient
