#include "kit/gatewaywire/ca_certificate.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "kit/codec/base64.h"
#include "kit/gatewaywire/gateway_wire_limits.h"

namespace nimbar {

void X509Free::operator()(X509* certificate) const noexcept { X509_free(certificate); }

namespace RecordDecode {

X509Certificate certificate(std::string_view pem) {
  if (pem.size() <= pemHeader.size() + pemFooter.size() || !pem.starts_with(pemHeader) || !pem.ends_with(pemFooter))
    return nullptr;
  const std::string_view body = pem.substr(pemHeader.size(), pem.size() - pemHeader.size() - pemFooter.size());
  std::string joined;
  joined.reserve(body.size());
  for (char c : body)
    if (c != '\n') joined.push_back(c);
  const auto der = base64Decode(joined);
  if (!der || der->empty()) return nullptr;
  // Only the one form: lines of 64 characters, the last shorter or equal, each ended by LF.
  std::string expected;
  expected.reserve(body.size());
  for (std::size_t i = 0; i < joined.size(); i += 64) {
    expected.append(joined, i, 64);
    expected.push_back('\n');
  }
  if (expected != body) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  if (der->size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  X509Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // Trailing bytes after the DER certificate are not one certificate.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) return nullptr;
  return cert;
}

bool isCA(const X509& certificate) {
  int critical = 0;
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(&certificate, NID_basic_constraints, &critical, nullptr));
  if (constraints == nullptr) return false;
  const bool ca = constraints->ca != 0;
  BASIC_CONSTRAINTS_free(constraints);
  return ca;
}

bool isP256(const X509& certificate) {
  EVP_PKEY* key = X509_get0_pubkey(&certificate);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  return std::string_view(group, length) == SN_X9_62_prime256v1;
}

std::optional<std::string> commonName(const X509& certificate) {
  const X509_NAME* subject = X509_get_subject_name(&certificate);
  if (subject == nullptr) return std::nullopt;
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return std::nullopt;
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
  const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  if (data == nullptr) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0 || utf8 == nullptr) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  if (name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace RecordDecode

namespace GatewayWire {

GatewayFault checkCommonName(std::string_view pem, std::string_view runID) {
  const auto refusal = GatewayWireError::invalid("certificate", "common name does not name this run");
  const auto cert = RecordDecode::certificate(pem);
  if (!cert) return refusal;
  const auto name = RecordDecode::commonName(*cert);
  if (!name || name->size() != caCommonNamePrefix.size() + runID.size() || !name->starts_with(caCommonNamePrefix) ||
      std::string_view(*name).substr(caCommonNamePrefix.size()) != runID)
    return refusal;
  return std::nullopt;
}

}  // namespace GatewayWire
}  // namespace nimbar
