// Certificates made in-process with OpenSSL for the CA certificate tests and the fuzz seeds.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace nimbar::testing {

struct CertificateSpec {
  enum class Key { p256, p384, rsa } key = Key::p256;
  enum class Constraints { ca, leaf, none } constraints = Constraints::ca;
  bool version1 = false;
  std::vector<std::string> commonNames = {"Nimbar Run r1"};
};

inline std::string makeCertificatePEM(const CertificateSpec& spec) {
  EVP_PKEY* key = spec.key == CertificateSpec::Key::rsa    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                  : spec.key == CertificateSpec::Key::p384 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1")
                                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
  X509* cert = X509_new();
  X509_set_version(cert, spec.version1 ? X509_VERSION_1 : X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& cn : spec.commonNames)
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(cert, name);
  if (!spec.version1 && spec.constraints != CertificateSpec::Constraints::none) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const char* value = spec.constraints == CertificateSpec::Constraints::ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace nimbar::testing
