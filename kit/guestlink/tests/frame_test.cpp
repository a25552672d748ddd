#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kit/guestlink/decoder.h"
#include "kit/guestlink/frame.h"

namespace nimbar::guestlink {
namespace {

std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string helloHex(std::string_view own, std::string_view last) {
  return "0000001f 01 00000000 4e42474c494e4b31 0001 " + std::string(own) + " " + std::string(last);
}

// Decodes everything in `bytes`, cut into the given pieces, as `self` receives it.
std::vector<Decoded> decodeAll(Side self, const std::string& bytes, const std::vector<std::size_t>& cuts) {
  Decoder d(self);
  std::vector<Decoded> got;
  std::size_t at = 0;
  auto feed = [&](std::string_view piece) {
    for (;;) {
      Decoded r = d.next(piece);
      if (std::holds_alternative<NeedMore>(r)) break;
      got.push_back(std::move(r));
    }
    EXPECT_TRUE(piece.empty());
    EXPECT_LE(d.buffered(), kMaxWireFrameBytes);
  };
  for (std::size_t cut : cuts) {
    feed(std::string_view(bytes).substr(at, cut));
    at += cut;
  }
  feed(std::string_view(bytes).substr(at));
  return got;
}

std::vector<Decoded> decodeWhole(Side self, const std::string& bytes) { return decodeAll(self, bytes, {}); }

const std::string kHello = hex(helloHex("0000000000000007", "0000000000000000"));

TEST(GuestLinkFrame, EncodesEachTypeToItsWireBytes) {
  struct Case {
    Frame frame;
    std::string wire;
  };
  const Case cases[] = {
      {Frame::makeHello({7, 0x0102030405060708}), hex(helloHex("0000000000000007", "0102030405060708"))},
      {Frame::makeOpen(3, 1022), hex("00000009 02 00000003 000003fe")},
      {Frame::makeAccept(0x01020304), hex("00000005 03 01020304")},
      {Frame::makeRefuse(5, RefuseReason::busy), hex("00000006 04 00000005 02")},
      {Frame::makeData(6, "ab"), hex("00000007 05 00000006 6162")},
      {Frame::makeCredit(7, 262144), hex("00000009 06 00000007 00040000")},
      {Frame::makeEof(8), hex("00000005 07 00000008")},
      {Frame::makeClose(0xffffffff), hex("00000005 08 ffffffff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.frame.type));
    EXPECT_EQ(encodeFrame(c.frame), c.wire);
    // The head alone is everything but a data frame's payload.
    std::string head;
    appendFrameHead(head, c.frame);
    EXPECT_EQ(head + (c.frame.type == FrameType::data ? c.frame.data : ""), c.wire);
    // And back, read by the side the frame travels to.
    const Side to = maySend(Side::host, c.frame.type) ? Side::guest : Side::host;
    auto got = decodeWhole(to, kHello + c.wire);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<Frame>(got[1]), c.frame);
  }
  // The largest data frame is exactly the largest frame.
  EXPECT_EQ(encodeFrame(Frame::makeData(1, std::string(kMaxDataBytes, 'x'))).size(), kMaxWireFrameBytes);
}

TEST(GuestLinkFrame, RefusesToEncodeWhatNoSideMaySend) {
  const Frame bad[] = {Frame::makeData(1, ""), Frame::makeData(1, std::string(kMaxDataBytes + 1, 'x')),
                       Frame::makeData(0, "x"), Frame::makeHello({0, 1}), Frame::makeRefuse(1, RefuseReason{0}),
                       Frame::makeRefuse(1, RefuseReason{4})};
  for (const auto& f : bad) {
    EXPECT_THROW((void)encodeFrame(f), std::invalid_argument);
    std::string head;
    EXPECT_THROW(appendFrameHead(head, f), std::invalid_argument);
  }
  Frame onStream = Frame::makeHello({1, 0});
  onStream.stream = 2;
  EXPECT_THROW((void)encodeFrame(onStream), std::invalid_argument);
}

TEST(GuestLinkDecoder, ReportsEachFrameFault) {
  struct Case {
    const char* name;
    Side self;
    std::string wire;
    FrameFault fault;
  };
  const Case cases[] = {
      {"length below 5", Side::guest, hex("00000004 07 00000001"), FrameFault::badLength},
      {"length above 65541", Side::guest, hex("00010006 05 00000001"), FrameFault::badLength},
      {"huge length", Side::guest, hex("ffffffff 05 00000001"), FrameFault::badLength},
      {"type 0", Side::guest, hex("00000005 00 00000001"), FrameFault::unknownType},
      {"type 9", Side::host, hex("00000005 09 00000001"), FrameFault::unknownType},
      {"open to the host", Side::host, hex("00000009 02 00000001 00000001"), FrameFault::wrongDirection},
      {"accept to the guest", Side::guest, hex("00000005 03 00000001"), FrameFault::wrongDirection},
      {"refuse to the guest", Side::guest, hex("00000006 04 00000001 01"), FrameFault::wrongDirection},
      {"hello on a stream", Side::guest,
       hex("0000001f 01 00000001 4e42474c494e4b31 0001 0000000000000001 0000000000000000"),
       FrameFault::helloOnStream},
      {"data on stream 0", Side::guest, hex("00000006 05 00000000 61"), FrameFault::noStreamId},
      {"close on stream 0", Side::host, hex("00000005 08 00000000"), FrameFault::noStreamId},
      {"empty data", Side::guest, hex("00000005 05 00000001"), FrameFault::badPayloadSize},
      {"short open", Side::guest, hex("00000008 02 00000001 000001"), FrameFault::badPayloadSize},
      {"long credit", Side::host, hex("0000000a 06 00000001 0000000100"), FrameFault::badPayloadSize},
      {"accept with payload", Side::host, hex("00000006 03 00000001 00"), FrameFault::badPayloadSize},
      {"empty refuse", Side::host, hex("00000005 04 00000001"), FrameFault::badPayloadSize},
      {"eof with payload", Side::guest, hex("00000006 07 00000001 00"), FrameFault::badPayloadSize},
      {"close with payload", Side::guest, hex("00000006 08 00000001 00"), FrameFault::badPayloadSize},
      {"short hello", Side::guest, hex("0000001e 01 00000000 4e42474c494e4b31 0001 0000000000000001 00000000000000"),
       FrameFault::badPayloadSize},
      {"hello magic", Side::guest, hex("0000001f 01 00000000 4e42474c494e4b32 0001 0000000000000001 0000000000000000"),
       FrameFault::badHello},
      {"hello version 2", Side::guest,
       hex("0000001f 01 00000000 4e42474c494e4b31 0002 0000000000000001 0000000000000000"), FrameFault::badHello},
      {"hello nonce 0", Side::host, hex(helloHex("0000000000000000", "0000000000000005")), FrameFault::badHello},
      {"refuse reason 0", Side::host, hex("00000006 04 00000001 00"), FrameFault::badRefuseReason},
      {"refuse reason 4", Side::host, hex("00000006 04 00000001 04"), FrameFault::badRefuseReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Behind a hello, so the decoder is framing; the fault is reported once, then it scans.
    auto got = decodeWhole(c.self, kHello + c.wire + std::string(100, '\0'));
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<FrameFault>(got[1]));
    EXPECT_EQ(std::get<FrameFault>(got[1]), c.fault);
    EXPECT_FALSE(describe(c.fault).empty());
    // Byte by byte gives the same.
    std::vector<std::size_t> ones(kHello.size() + c.wire.size(), 1);
    auto slow = decodeAll(c.self, kHello + c.wire, ones);
    ASSERT_EQ(slow.size(), 2u);
    EXPECT_EQ(std::get<FrameFault>(slow[1]), c.fault);
  }
}

std::string sampleStream(std::vector<Frame>& frames) {
  frames = {Frame::makeHello({9, 3}),       Frame::makeOpen(1, 1018),          Frame::makeData(1, "hello"),
            Frame::makeCredit(1, 4096),     Frame::makeData(1, std::string(kMaxDataBytes, 'z')),
            Frame::makeEof(1),              Frame::makeOpen(2, 1019),          Frame::makeData(2, std::string(70, '\1')),
            Frame::makeClose(1),            Frame::makeHello({9, 4}),          Frame::makeClose(2)};
  std::string wire;
  for (const auto& f : frames) appendFrame(wire, f);
  return wire;
}

TEST(GuestLinkDecoder, GivesTheSameFramesWholeByteByByteAndInRandomSplits) {
  std::vector<Frame> frames;
  const std::string wire = sampleStream(frames);
  auto check = [&](const std::vector<Decoded>& got) {
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::get<Frame>(got[i]), frames[i]) << i;
  };
  check(decodeWhole(Side::guest, wire));
  check(decodeAll(Side::guest, wire, std::vector<std::size_t>(wire.size(), 1)));
  std::mt19937 rng(15);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t left = wire.size(); left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, std::uniform_int_distribution<std::size_t>(0, 9000)(rng));
      cuts.push_back(n);
      left -= n;
    }
    check(decodeAll(Side::guest, wire, cuts));
  }
}

TEST(GuestLinkDecoder, ScansForAWholeHelloAtStartAndAfterAFault) {
  std::vector<Frame> frames;
  const std::string wire = sampleStream(frames);
  // Half a frame of a predecessor, then near-hellos that must not be taken: wrong head, wrong
  // version, nonce 0, a hello cut short by the next frame.
  const std::string half = encodeFrame(Frame::makeData(4, std::string(300, 'q'))).substr(0, 150);
  const std::string decoys = hex("0000001f 01 00000001 4e42474c494e4b31 0001 0000000000000001 0000000000000000") +
                             hex("0000001f 01 00000000 4e42474c494e4b31 0002 0000000000000001 0000000000000000") +
                             hex(helloHex("0000000000000000", "0000000000000001")) +
                             hex("0000001f 01 00000000 4e42474c494e4b31 00");
  for (const std::string& junk : {half, decoys, half + decoys, std::string()}) {
    auto got = decodeWhole(Side::guest, junk + wire);
    ASSERT_EQ(got.size(), frames.size());
    EXPECT_EQ(std::get<Frame>(got[0]), frames[0]);
    auto slow = decodeAll(Side::guest, junk + wire, std::vector<std::size_t>(junk.size() + 40, 1));
    ASSERT_EQ(slow.size(), frames.size());
  }
  // A fault inside the stream: one fault, then nothing until the next hello, which is frames[9].
  std::string broken = wire;
  const std::size_t eofAt = encodeFrame(frames[0]).size() + encodeFrame(frames[1]).size() +
                            encodeFrame(frames[2]).size() + encodeFrame(frames[3]).size() +
                            encodeFrame(frames[4]).size();
  broken[eofAt + 4] = 9;  // the eof frame's type
  auto got = decodeWhole(Side::guest, broken);
  ASSERT_EQ(got.size(), 5u + 1u + 2u);
  EXPECT_EQ(std::get<FrameFault>(got[5]), FrameFault::unknownType);
  EXPECT_EQ(std::get<Frame>(got[6]), frames[9]);
  EXPECT_EQ(std::get<Frame>(got[7]), frames[10]);
}

TEST(GuestLinkDecoder, NeverBuffersMoreThanOneFrame) {
  Decoder d(Side::host);
  std::string junk(1 << 20, 'N');  // a megabyte without a hello
  std::string_view in = junk;
  EXPECT_TRUE(std::holds_alternative<NeedMore>(d.next(in)));
  EXPECT_TRUE(in.empty());
  EXPECT_LT(d.buffered(), kHelloWireBytes);
  // A maximal frame split in two: held whole, then returned.
  const std::string big = kHello + encodeFrame(Frame::makeData(1, std::string(kMaxDataBytes, 'd')));
  std::string_view first = std::string_view(big).substr(0, big.size() - 1);
  std::string_view last = std::string_view(big).substr(big.size() - 1);
  EXPECT_TRUE(std::holds_alternative<Frame>(d.next(first)));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(d.next(first)));
  EXPECT_LE(d.buffered(), kMaxWireFrameBytes);
  EXPECT_EQ(std::get<Frame>(d.next(last)).data.size(), kMaxDataBytes);
  EXPECT_EQ(d.buffered(), 0u);
}

}  // namespace
}  // namespace nimbar::guestlink
