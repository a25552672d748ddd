// The run CA certificate that nb-proxy sends: exactly one PEM certificate in the one accepted
// form (64-character base64 lines, LF line ends, nothing before or after), of a CA (basic
// constraints with the CA flag) with an ECDSA P-256 key, whose common name names the run.
// Parsed with OpenSSL 3 behind our own strict PEM check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/gatewaywire/gateway_wire_error.h"

typedef struct x509_st X509;

namespace nimbar {

struct X509Free {
  void operator()(X509* certificate) const noexcept;
};
using X509Certificate = std::unique_ptr<X509, X509Free>;

namespace RecordDecode {

inline constexpr std::string_view pemHeader = "-----BEGIN CERTIFICATE-----\n";
inline constexpr std::string_view pemFooter = "-----END CERTIFICATE-----\n";

// The certificate, or nothing when the text is not exactly one certificate in the accepted form.
X509Certificate certificate(std::string_view pem);
// Basic constraints present once, with the CA flag set.
bool isCA(const X509& certificate);
// An elliptic-curve key on prime256v1.
bool isP256(const X509& certificate);
// The subject's one common name as UTF-8; nothing when it has none, more than one, or one that
// holds a NUL.
std::optional<std::string> commonName(const X509& certificate);

}  // namespace RecordDecode

namespace GatewayWire {

// Nothing when the certificate's common name is "Nimbar Run " followed by `runID`, else the one
// refusal "certificate: common name does not name this run".
GatewayFault checkCommonName(std::string_view pem, std::string_view runID);

}  // namespace GatewayWire
}  // namespace nimbar
