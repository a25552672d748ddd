#include <cstddef>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "kit/guest/frame.h"
#include "kit/guest/guest_wire_error.h"
#include "kit/guest/host_control_message.h"

namespace nimbar {
namespace {

TEST(GuestWireRefusal, KeepsContextAndDetailForCallersThatWordThemTheirWay) {
  try {
    (void)HostControlMessage::decode(std::string_view(R"({"type":"flush","token":"t","extra":1})"));
    FAIL() << "not refused";
  } catch (const GuestWireRefusal& r) {
    EXPECT_EQ(r.kind(), GuestWireRefusal::Kind::message);
    EXPECT_EQ(r.context(), "flush");
    EXPECT_EQ(r.detail(), "unknown field \"extra\"");
    EXPECT_EQ(r.message(), "Refused a vsock message (flush): unknown field \"extra\".");
  }
}

TEST(GuestWireRefusal, ARememberedFrameRefusalIsThrownAgainWhole) {
  FrameDecoder decoder;
  const std::string bytes("\x00\x00\x00\x01\x07x", 6);
  auto input = std::as_bytes(std::span(bytes.data(), bytes.size()));
  for (int i = 0; i < 2; ++i) {
    try {
      (void)decoder.next(input);
      FAIL() << "not refused";
    } catch (const GuestWireRefusal& r) {
      EXPECT_EQ(r.kind(), GuestWireRefusal::Kind::frame);
      EXPECT_EQ(r.context(), "");
      EXPECT_EQ(r.detail(), "unknown frame type 0x7");
    }
  }
  EXPECT_THROW(decoder.finish(), GuestWireRefusal);
}

}  // namespace
}  // namespace nimbar
