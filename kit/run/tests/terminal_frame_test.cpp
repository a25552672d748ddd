#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/run/tests/frame_test_support.h"
#include "kit/run/terminal_frame.h"

namespace nimbar {
namespace {

using testing_support::hex;
using testing_support::refusalOf;

using Dir = TerminalDirection;

TEST(TerminalFrame, WireBytes) {
  EXPECT_EQ(TerminalFrame::resize(24, 80).frame(Dir::toGuest).encoded(), hex({0, 0, 0, 4, 2, 0, 0x18, 0, 0x50}));
  EXPECT_EQ(TerminalFrame::exit(1, 0).frame(Dir::fromGuest).encoded(), hex({0, 0, 0, 8, 4, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(TerminalFrame::signal(RunSignal::term).frame(Dir::toGuest).encoded(), hex({0, 0, 0, 1, 3, 15}));
  EXPECT_EQ(TerminalFrame::endOfInput().frame(Dir::toGuest).encoded(), hex({0, 0, 0, 0, 5}));
  EXPECT_EQ(TerminalFrame::stderrOutput(hex({'e'})).frame(Dir::fromGuest).encoded(), hex({0, 0, 0, 1, 6, 'e'}));
  EXPECT_EQ(TerminalFrame::data({}).frame(Dir::toGuest).encoded(), hex({0, 0, 0, 0, 1}));

  auto decoder = TerminalFrame::makeDecoder();
  const Bytes stream = hex({0, 0, 0, 4, 2, 0, 0x18, 0, 0x50});
  std::span<const std::byte> rest(stream);
  const auto frame = decoder.next(rest);
  ASSERT_TRUE(frame);
  EXPECT_EQ(TerminalFrame::decode(*frame, Dir::toGuest), TerminalFrame::resize(24, 80));
}

TEST(TerminalFrame, DecodeRefusals) {
  const std::string m = "Refused a vsock message (terminal): ";
  struct Case {
    std::uint8_t type;
    Bytes payload;
    Dir dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1, Bytes(65536), Dir::toGuest, "accepted"},
      {1, Bytes(65537), Dir::toGuest, m + "data frame: 65537 bytes, more than 65536."},
      {6, Bytes(70000), Dir::toGuest, m + "stderr frame: 70000 bytes, more than 65536."},
      {6, {}, Dir::fromGuest, "accepted"},
      {2, hex({0, 0, 0}), Dir::toGuest, m + "resize frame: 3 bytes, not 4."},
      {5, hex({0}), Dir::toGuest, m + "end of input frame: 1 bytes, not 0."},
      {4, hex({0}), Dir::fromGuest, m + "exit frame: 1 bytes, not 8."},
      {3, {}, Dir::toGuest, m + "signal frame: 0 bytes, not 1."},
      {2, hex({0, 0, 0, 0}), Dir::toGuest, "Refused a vsock message (terminal, resize): \"rows\" is 0, outside 1 to 65535."},
      {2, hex({0, 1, 0, 0}), Dir::toGuest, "Refused a vsock message (terminal, resize): \"columns\" is 0, outside 1 to 65535."},
      {3, hex({9}), Dir::toGuest, m + "signal frame: 9 is not 1, 2, 3 or 15."},
      {3, hex({4}), Dir::toGuest, m + "signal frame: 4 is not 1, 2, 3 or 15."},
      {4, hex({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), Dir::fromGuest,
       "Refused a vsock message (terminal, exit): \"code\" is 4294967295, outside 0 to 255."},
      {4, hex({0, 0, 0, 0, 0, 0, 0, 65}), Dir::fromGuest,
       "Refused a vsock message (terminal, exit): \"signal\" is 65, outside 0 to 64."},
      {6, hex({1}), Dir::toGuest, m + "a stderr frame may not travel to the guest."},
      {2, hex({0, 1, 0, 1}), Dir::fromGuest, m + "a resize frame may not travel from the guest."},
      {5, {}, Dir::fromGuest, m + "a end of input frame may not travel from the guest."},
      {3, hex({2}), Dir::fromGuest, m + "a signal frame may not travel from the guest."},
      {4, Bytes(8), Dir::toGuest, m + "a exit frame may not travel to the guest."},
      {7, {}, Dir::toGuest, "Refused a vsock frame: unknown frame type 0x7."},
      {255, {}, Dir::toGuest, "Refused a vsock frame: unknown frame type 0xff."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusalOf([&] { TerminalFrame::decode(Frame(c.type, c.payload), c.dir); }), c.want)
        << int(c.type) << " " << c.payload.size();
  EXPECT_EQ(TerminalFrame::decode(Frame(3, hex({15})), Dir::toGuest), TerminalFrame::signal(RunSignal::term));
}

TEST(TerminalFrame, WriteRefusals) {
  const std::string m = "Refused a vsock message (terminal): ";
  EXPECT_EQ(refusalOf([] { TerminalFrame::signal(RunSignal::kill).frame(Dir::toGuest); }),
            m + "signal frame: KILL goes by the control channel.");
  EXPECT_EQ(refusalOf([] { TerminalFrame::exit(0, 0).frame(Dir::toGuest); }), m + "a exit frame may not travel to the guest.");
  EXPECT_EQ(refusalOf([] { TerminalFrame::resize(70000, 1).frame(Dir::toGuest); }),
            "Refused a vsock message (terminal, resize): \"rows\" is 70000, outside 1 to 65535.");
  EXPECT_EQ(refusalOf([] { TerminalFrame::exit(-1, 0).frame(Dir::fromGuest); }),
            "Refused a vsock message (terminal, exit): \"code\" is -1, outside 0 to 255.");
  EXPECT_EQ(refusalOf([] { TerminalFrame::data(Bytes(65537)).frame(Dir::fromGuest); }),
            m + "data frame: 65537 bytes, more than 65536.");
}

TEST(TerminalFrame, StreamDecoderRefusesAtTheHeader) {
  struct Case {
    Bytes stream;
    std::string want;
  };
  const std::vector<Case> cases = {
      {hex({0, 1, 0, 1, 1}), "Refused a vsock frame: the payload is 65537 bytes, more than the limit of 65536."},
      {hex({0, 0, 0, 0, 9}), "Refused a vsock frame: unknown frame type 0x9."},
  };
  for (const auto& c : cases) {
    auto decoder = TerminalFrame::makeDecoder();
    std::span<const std::byte> rest(c.stream);
    EXPECT_EQ(refusalOf([&] { decoder.next(rest); }), c.want);
    std::span<const std::byte> again(c.stream);
    EXPECT_EQ(refusalOf([&] { decoder.next(again); }), c.want);  // it stays refused
  }
}

TEST(TerminalFrame, EveryValidFrameRoundTripsInItsDirections) {
  const std::vector<TerminalFrame> frames = {
      TerminalFrame::data(hex({'h', 'i'})), TerminalFrame::data(Bytes(65536, std::byte{0x7f})),
      TerminalFrame::resize(1, 65535),       TerminalFrame::signal(RunSignal::int_),
      TerminalFrame::signal(RunSignal::hup), TerminalFrame::signal(RunSignal::quit),
      TerminalFrame::exit(255, 64),          TerminalFrame::endOfInput(),
      TerminalFrame::stderrOutput(hex({0})),
  };
  for (const auto& f : frames)
    for (Dir d : {Dir::toGuest, Dir::fromGuest}) {
      if (!f.isAllowed(d)) continue;
      const TerminalFrame back = TerminalFrame::decode(f.frame(d), d);
      EXPECT_EQ(back, f) << f.name();
      EXPECT_EQ(std::hash<TerminalFrame>{}(back), std::hash<TerminalFrame>{}(f)) << f.name();
    }
}

}  // namespace
}  // namespace nimbar
