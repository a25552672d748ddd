#include "kit/guestlink/endpoint.h"

#include <utility>
#include <variant>

namespace nimbar::guestlink {

void Endpoint::receive(std::string_view bytes, Step& out) {
  for (;;) {
    Decoded d = decoder_.next(bytes);
    if (auto* frame = std::get_if<Frame>(&d)) {
      session_.receive(std::move(*frame), out);
    } else if (auto* fault = std::get_if<FrameFault>(&d)) {
      out.events.emplace_back(LinkFault{*fault});
      session_.restart(out);
    } else {
      return;
    }
  }
}

}  // namespace nimbar::guestlink
