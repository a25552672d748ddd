// The fuzz targets' one check on a message type: a payload either decodes to a message that
// writes and reads back to itself, or is refused with NimbarError.
#pragma once

#include <cstdlib>
#include <string_view>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::fuzz {

template <class M>
void roundTrip(std::string_view payload) {
  try {
    const M message = M::decode(payload);
    if (M::decode(message.payload()) != message) std::abort();
  } catch (const NimbarError&) {
  }
}

}  // namespace nimbar::fuzz
