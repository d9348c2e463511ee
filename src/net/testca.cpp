/*
 * Issues X.509 certificates for tests with OpenSSL. TestCA::New creates a self-signed root and
 * keeps its key; Issue makes a new key pair with a certificate, while IssueForCSR certifies the
 * public key of a request whose private key stays with the requester. They share NewCert for the
 * basic fields and AddExt for the extensions. Signing comes last, because the signature covers all
 * that was set before.
 */
#include "net/testca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace zek::net {
namespace {

EVP_PKEY* NewKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The context gives OpenSSL both certificates: "hash" is computed from the subject's public key,
// "keyid" is taken from the issuer. Hence cert needs its key before this call. X509_add_ext stores
// a copy, so ext is freed here.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3{};
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, int valid_days) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, the one that has extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes in DER, which would otherwise add a zero
  // byte to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // A negative number makes a certificate that has already expired: -1 gives a span from two days
  // ago to one day ago. Otherwise it starts an hour back, which tolerates clocks that are slightly
  // behind.
  if (valid_days >= 0) {
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(valid_days) * 86400);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(valid_days - 1) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(valid_days) * 86400);
  }
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free functions accept null, so New can fail at any step.
  ~Impl() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

TestCA::~TestCA() = default;

Result<std::unique_ptr<TestCA>> TestCA::New(const std::string& common_name) {
  std::unique_ptr<TestCA> ca(new TestCA());
  ca->impl_ = std::make_unique<Impl>();
  ca->impl_->key = NewKey();
  if (ca->impl_->key == nullptr) return Fail(NewError("testca: key generation failed"));
  X509* x = NewCert(ca->impl_->key, common_name, 30);
  ca->impl_->cert = x;
  // Issuer and subject are the same, as a self-signed root requires.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // Issued certificates copy this identifier through "keyid", so the root has to carry it.
  AddExt(x, x, NID_subject_key_identifier, "hash");
  if (X509_sign(x, ca->impl_->key, EVP_sha256()) == 0) return Fail(NewError("testca: signing failed"));
  ca->cert_pem_ = CertPem(x);
  return ca;
}

Result<IssuedCert> TestCA::Issue(const IssueOptions& opts) const {
  EVP_PKEY* key = NewKey();
  if (key == nullptr) return Fail(NewError("testca: key generation failed"));
  X509* x = NewCert(key, opts.common_name, opts.valid_days);
  X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
  AddExt(x, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x, impl_->cert, NID_key_usage, "critical,digitalSignature");
  AddExt(x, impl_->cert, NID_ext_key_usage, opts.client ? "clientAuth" : "serverAuth");
  AddExt(x, impl_->cert, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& d : opts.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : opts.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(x, impl_->cert, NID_subject_alt_name, san);
  IssuedCert out;
  // Signed with the CA's key, not with the new one, which only goes into the certificate and the
  // result.
  if (X509_sign(x, impl_->key, EVP_sha256()) == 0) {
    X509_free(x);
    EVP_PKEY_free(key);
    return Fail(NewError("testca: signing failed"));
  }
  out.cert_pem = CertPem(x);
  out.key_pem = KeyPem(key);
  X509_free(x);
  EVP_PKEY_free(key);
  // OpenSSL's error queue belongs to the thread; entries left there could be taken for the failure
  // of a later call.
  ERR_clear_error();
  return out;
}

// Only the public key is taken from the request. Its subject and requested extensions are ignored;
// names, usages and lifetime come from opts.
Result<std::string> TestCA::IssueForCSR(std::string_view csr_pem, const CsrIssueOptions& opts) const {
  BIO* b = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (req == nullptr) {
    ERR_clear_error();
    return Fail(NewError("testca: no certificate request in the PEM"));
  }
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  // The request is signed with its own private key, so a valid signature shows that the requester
  // holds it.
  bool signed_ok = pub != nullptr && X509_REQ_verify(req, pub) == 1;
  X509_REQ_free(req);
  if (!signed_ok) {
    EVP_PKEY_free(pub);
    ERR_clear_error();
    return Fail(NewError("testca: the certificate request's signature does not verify"));
  }
  // The 0 days are a placeholder, as both dates are overwritten below: from 60 seconds ago until
  // valid_for, counted in seconds, from now. The certificate keeps its own reference to the key,
  // so pub can be released at once.
  X509* x = NewCert(pub, opts.common_name, 0);
  EVP_PKEY_free(pub);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(opts.valid_for.count()));
  X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
  AddExt(x, impl_->cert, NID_basic_constraints, opts.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, impl_->cert, NID_key_usage, "critical,digitalSignature");
  std::string usages;
  for (const auto& u : opts.usages) usages += (usages.empty() ? "" : ",") + u;
  if (!usages.empty()) AddExt(x, impl_->cert, NID_ext_key_usage, usages);
  AddExt(x, impl_->cert, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& d : opts.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  if (!san.empty()) AddExt(x, impl_->cert, NID_subject_alt_name, san);
  if (X509_sign(x, impl_->key, EVP_sha256()) == 0) {
    X509_free(x);
    ERR_clear_error();
    return Fail(NewError("testca: signing failed"));
  }
  std::string out = CertPem(x);
  X509_free(x);
  return out;
}

}  // namespace zek::net
