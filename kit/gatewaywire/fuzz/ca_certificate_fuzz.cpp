// The CA certificate check on arbitrary PEM text: strict PEM, DER through OpenSSL, the CA flag,
// the key and the common name; never a crash, and only an accepted form is parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/gatewaywire/ca_certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cert = nimbar::RecordDecode::certificate(text)) {
    if (!text.starts_with(nimbar::RecordDecode::pemHeader) || !text.ends_with(nimbar::RecordDecode::pemFooter)) std::abort();
    (void)nimbar::RecordDecode::isCA(*cert);
    (void)nimbar::RecordDecode::isP256(*cert);
    if (auto name = nimbar::RecordDecode::commonName(*cert))
      if (name->find('\0') != std::string::npos) std::abort();
  }
  (void)nimbar::GatewayWire::checkCommonName(text, "r1");
  return 0;
}
