// decodeRecord and the sender rules on arbitrary bytes: the first byte picks the sending program,
// the rest is the payload. The result is a record or one refusal whose detail is a short fixed
// text in ASCII, never a copy of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/gatewaywire/record_decode.h"
#include "kit/gatewaywire/record_sender.h"

namespace {

void checkDetail(const nimbar::GatewayWireError& e) {
  if (e.detail.size() > 160) std::abort();
  for (char c : e.detail)
    if (c < 0x20 || c > 0x7E) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto helper = nimbar::GatewayHelpers::allCases[data[0] % 3];
  const auto result = nimbar::GatewayWire::decodeRecord(std::span(data + 1, size - 1));
  if (!result.ok()) {
    checkDetail(result.error());
    return 0;
  }
  if (!(*result == *result)) std::abort();
  nimbar::RecordSender sender(helper);
  if (auto refused = sender.accept(*result)) {
    if (refused->detail != result->typeName()) std::abort();
  }
  return 0;
}
