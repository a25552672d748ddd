#include "kit/guest/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kit/guest/guest_port.h"
#include "kit/guest/tests/refusal.h"

namespace nimbar {
namespace {

using testing::byteSpan;
using testing::refusal;

Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Bytes frameBytes(std::uint8_t type, std::string_view payload) { return Frame(type, toBytes(payload)).encoded(); }

TEST(Frame, EncodesLengthTypeAndPayload) {
  EXPECT_EQ(frameBytes(1, "{}"), bytesOf({0, 0, 0, 2, 1, 123, 125}));
  const Frame largest(1, Bytes(Frame::maxPayloadLength));
  const Bytes encoded = largest.encoded();
  ASSERT_EQ(encoded.size(), 1048581u);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 5), bytesOf({0, 16, 0, 0, 1}));
  EXPECT_EQ(refusal([] { Frame(1, Bytes(Frame::maxPayloadLength + 1)); }),
            "Refused a vsock frame: the payload is 1048577 bytes, more than the limit of 1048576.");
}

TEST(FrameDecoder, PartialInputIsHeldAndReportedAtFinish) {
  struct Case {
    Bytes input;
    std::size_t buffered;
  };
  Bytes tenOfTwenty = bytesOf({0, 0, 0, 20, 1});
  tenOfTwenty.resize(15);
  const Case cases[] = {{{}, 0}, {bytesOf({0}), 1}, {bytesOf({0, 0, 0, 20}), 4}, {tenOfTwenty, 15}};
  for (const auto& c : cases) {
    FrameDecoder decoder;
    std::span<const std::byte> input(c.input);
    EXPECT_FALSE(decoder.next(input).has_value());
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(decoder.bufferedByteCount(), c.buffered);
    EXPECT_EQ(decoder.hasPartialFrame(), c.buffered > 0);
    EXPECT_EQ(refusal([&] { decoder.finish(); }),
              c.buffered == 0 ? ""
                              : "Refused a vsock frame: the stream ended inside a frame after " +
                                    std::to_string(c.buffered) + " bytes.");
  }
}

TEST(FrameDecoder, RefusesHeadersByLengthBeforeType) {
  struct Case {
    Bytes header;
    FrameTypeSet allowed;
    std::int64_t limit;
    std::string error;
  };
  const FrameTypeSet json = MessageFrameType::allowed;
  const Case cases[] = {
      {bytesOf({0, 0, 0x13, 0x88, 1}), json, 5000, ""},
      {bytesOf({0, 0, 0x13, 0x89, 1}), json, 5000, "Refused a vsock frame: the payload is 5001 bytes, more than the limit of 5000."},
      {bytesOf({0, 0, 0x13, 0x89, 7}), json, 5000, "Refused a vsock frame: the payload is 5001 bytes, more than the limit of 5000."},
      {bytesOf({0, 0, 0, 0, 0x7f}), json, 5000, "Refused a vsock frame: unknown frame type 0x7f."},
      {bytesOf({0, 0, 0, 0, 10}), json, 5000, "Refused a vsock frame: unknown frame type 0xa."},
      {bytesOf({0, 0, 0, 0, 0}), json, 5000, "Refused a vsock frame: unknown frame type 0x0."},
      {bytesOf({0, 0x10, 0, 1, 1}), json, 5'000'000,
       "Refused a vsock frame: the payload is 1048577 bytes, more than the limit of 1048576."},
      {bytesOf({0, 0, 0, 1, 1}), json, -1, "Refused a vsock frame: the payload is 1 bytes, more than the limit of 0."},
      {bytesOf({0, 0, 0, 0, 1}), json, -1, ""},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder(c.allowed, c.limit);
    std::span<const std::byte> input(c.header);
    EXPECT_EQ(refusal([&] { decoder.next(input); }), c.error);
  }
}

TEST(FrameDecoder, StaysFailedAndLeavesLaterInputAlone) {
  FrameDecoder decoder;
  const Bytes bad = bytesOf({0, 0, 0, 0, 2});
  std::span<const std::byte> input(bad);
  const std::string first = refusal([&] { decoder.next(input); });
  EXPECT_EQ(first, "Refused a vsock frame: unknown frame type 0x2.");
  const Bytes good = frameBytes(1, "{}");
  std::span<const std::byte> more(good);
  EXPECT_EQ(refusal([&] { decoder.next(more); }), first);
  EXPECT_EQ(more.size(), good.size());
  EXPECT_EQ(refusal([&] { decoder.finish(); }), first);
}

TEST(FrameDecoder, EmptyPayloadFrameIsReturnedAtItsFifthByte) {
  FrameDecoder decoder;
  const Bytes input = bytesOf({0, 0, 0, 0, 1});
  std::span<const std::byte> view(input);
  auto frame = decoder.next(view);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->payload().empty());
  EXPECT_FALSE(decoder.hasPartialFrame());
}

// One stream, fed whole, byte by byte and in random pieces, gives the same frames.
TEST(FrameDecoder, SameFramesWhateverTheSplit) {
  std::vector<Frame> frames = {Frame(1, toBytes("{\"type\":\"ready\"}")), Frame(1, Bytes{}),
                               Frame(1, Bytes(70000, std::byte{0x41})), Frame(1, toBytes("x"))};
  Bytes stream;
  for (const auto& f : frames) f.encodeInto(stream);

  const auto feed = [&](auto nextPiece) {
    FrameDecoder decoder;
    std::vector<Frame> out;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const std::size_t n = std::min(nextPiece(), stream.size() - pos);
      std::span<const std::byte> piece(stream.data() + pos, n);
      pos += n;
      while (auto f = decoder.next(piece)) out.push_back(std::move(*f));
      EXPECT_TRUE(piece.empty());
    }
    decoder.finish();
    return out;
  };
  EXPECT_EQ(FrameDecoder::decodeAll(stream), frames);
  EXPECT_EQ(feed([&] { return stream.size(); }), frames);
  EXPECT_EQ(feed([] { return std::size_t{1}; }), frames);
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    std::uniform_int_distribution<std::size_t> size(1, 9000);
    EXPECT_EQ(feed([&] { return size(random); }), frames);
  }
}

TEST(FrameDecoder, TwoFramesInOneInputComeOneCallEach) {
  Bytes stream = frameBytes(1, "a");
  const Bytes second = frameBytes(1, "bc");
  stream.insert(stream.end(), second.begin(), second.end());
  FrameDecoder decoder;
  std::span<const std::byte> input(stream);
  EXPECT_EQ(decoder.next(input)->payloadText(), "a");
  EXPECT_EQ(input.size(), second.size());
  EXPECT_EQ(decoder.next(input)->payloadText(), "bc");
  EXPECT_TRUE(input.empty());
}

TEST(FrameDecoder, DecodeAllRefusesATrailingPartialFrame) {
  Bytes stream = frameBytes(1, "{}");
  stream.insert(stream.end(), {std::byte{0}, std::byte{0}, std::byte{0}});
  EXPECT_EQ(refusal([&] { FrameDecoder::decodeAll(stream); }),
            "Refused a vsock frame: the stream ended inside a frame after 3 bytes.");
}

// ---------------------------------------------------------------------------------------------

TEST(GuestPort, KnowsTheSixChannelPorts) {
  EXPECT_EQ(guestPortFrom(1018), GuestPort::forward);
  EXPECT_EQ(guestPortFrom(1020), GuestPort::control);
  EXPECT_FALSE(guestPortFrom(1017).has_value());
  EXPECT_FALSE(guestPortFrom(1024).has_value());
  for (GuestPort p : kGuestPortCases) EXPECT_LT(static_cast<std::uint32_t>(p), firstUnprivilegedPort);
}

TEST(PortForwardFrame, WritesOpenReadyAndRefusedFrames) {
  EXPECT_EQ(PortForwardFrame::open(8080), bytesOf({0, 0, 0, 4, 1, 0, 0, 31, 144}));
  EXPECT_EQ(PortForwardFrame::decodeOpen(PortForwardFrame::open(1)), 1u);
  EXPECT_EQ(PortForwardFrame::decodeOpen(PortForwardFrame::open(65535)), 65535u);
  for (std::int64_t port : {0, -1, 65536})
    EXPECT_EQ(refusal([&] { PortForwardFrame::open(port); }),
              "Refused a port forward frame: the guest port " + std::to_string(port) + " is outside 1 to 65535.");
  EXPECT_EQ(PortForwardFrame::ready(), bytesOf({0, 0, 0, 0, 2}));
  EXPECT_EQ(PortForwardFrame::refusedFrame(3), bytesOf({0, 0, 0, 1, 3, 3}));
}

TEST(PortForwardFrame, DecodeOpenRefusals) {
  struct Case {
    Bytes input;
    std::string error;
  };
  const Case cases[] = {
      {bytesOf({0, 0, 0, 4}), "the open frame is cut short"},
      {bytesOf({0, 0, 0, 4, 2, 0, 0, 31, 144}), "the frame type 2 is not open"},
      {bytesOf({0, 0, 0, 5, 1, 0, 0, 31, 144}), "the open frame's payload is 5 bytes, not 4"},
      {bytesOf({0, 0, 0, 4, 1, 0, 0, 31, 144, 0}), "the open frame is cut short"},
      {bytesOf({0, 0, 0, 4, 1, 0, 0, 31}), "the open frame is cut short"},
      {bytesOf({0, 0, 0, 4, 1, 0, 1, 0, 0}), "the open frame's port 65536 is outside 1 to 65535"},
      {bytesOf({0, 0, 0, 4, 1, 0, 0, 0, 0}), "the open frame's port 0 is outside 1 to 65535"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { PortForwardFrame::decodeOpen(c.input); }), "Refused a port forward frame: " + c.error + ".");
}

TEST(PortForwardFrame, ReadsAnswers) {
  using PortForwardFrame::Answer;
  EXPECT_EQ(PortForwardFrame::answerPayloadLength(bytesOf({0, 0, 0, 0, 2})), 0u);
  EXPECT_EQ(PortForwardFrame::answerPayloadLength(bytesOf({0, 0, 0, 1, 3})), 1u);
  EXPECT_EQ(PortForwardFrame::decodeAnswer(bytesOf({0, 0, 0, 1, 3, 2})), Answer::refused(2));
  EXPECT_EQ(PortForwardFrame::decodeAnswer(bytesOf({0, 0, 0, 0, 2})), Answer::ready());
  EXPECT_EQ(PortForwardFrame::decodeAnswer(bytesOf({0, 0, 0, 1, 3, 9})), Answer::refused(9));
  struct Case {
    Bytes input;
    bool headerOnly;
    std::string error;
  };
  const Case cases[] = {
      {bytesOf({0, 0, 0, 1, 2}), true, "not a forward answer: type 2, length 1"},
      {bytesOf({0, 0, 0, 0, 3}), true, "not a forward answer: type 3, length 0"},
      {bytesOf({0, 0, 0, 0, 1}), true, "not a forward answer: type 1, length 0"},
      {bytesOf({0, 0, 0, 0}), true, "the answer is cut short"},
      {bytesOf({0, 0, 0, 0, 2, 9}), false, "the answer is 6 bytes, not 5"},
      {bytesOf({0, 0, 0, 1, 3}), false, "the answer is 5 bytes, not 6"},
      {Bytes{}, false, "the answer is cut short"},
  };
  for (const auto& c : cases) {
    const auto call = [&] {
      if (c.headerOnly) PortForwardFrame::answerPayloadLength(c.input);
      else PortForwardFrame::decodeAnswer(c.input);
    };
    EXPECT_EQ(refusal(call), "Refused a port forward frame: " + c.error + ".");
  }
}

TEST(PortForwardFrame, WordsForEveryReasonByte) {
  EXPECT_EQ(PortForwardFrame::words(1), "the port is not forwarded for this run");
  EXPECT_EQ(PortForwardFrame::words(5), "the guest refused the open frame");
  EXPECT_EQ(PortForwardFrame::words(9), "the guest refused it with reason 9");
  EXPECT_EQ(PortForwardFrame::words(0), "the guest refused it with reason 0");
}

}  // namespace
}  // namespace nimbar
