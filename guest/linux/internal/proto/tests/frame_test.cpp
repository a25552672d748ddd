#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/proto/tests/memory_stream.h"
#include "kit/guest/guest_event_message.h"

namespace nimbar::guest::proto {
namespace {

using testing::header;
using testing::MemoryStream;

std::string readError(Reader& r) {
  auto f = r.readFrame();
  return f.ok() ? "no error" : f.error().text();
}

TEST(GuestFrameReader, ReadsFramesInAnySplitAndEndsCleanlyAtABoundary) {
  const std::string bytes = header(2, 1) + "{}" + header(0, 1) + header(3, 1) + "abc";
  for (const std::size_t piece : {1u, 2u, 5u, 1000u}) {
    MemoryStream s(bytes, piece);
    auto r = Reader::json(s);
    std::vector<std::string> got;
    for (;;) {
      auto f = r.readFrame();
      if (!f) {
        EXPECT_TRUE(f.error().is(result::ErrEndOfStream())) << f.error().text();
        break;
      }
      EXPECT_EQ(f->type(), 1);
      got.emplace_back(f->payloadText());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"{}", "", "abc"}));
  }
}

TEST(GuestFrameReader, RefusesWithTheGuestsWordsAndRemembersTheFailure) {
  const std::string big(65536, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    int channel;  // 0 json, 1 bulk, 2 terminal
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cut in the header", header(20, 1).substr(0, 3), 0,
       "refused a vsock frame: the stream ended inside a frame after 3 bytes"},
      {"cut in the payload", header(20, 1) + std::string(10, 'x'), 0,
       "refused a vsock frame: the stream ended inside a frame after 15 bytes"},
      {"above the terminal limit", header(70000, 1), 2,
       "refused a vsock frame: the payload is 70000 bytes, more than the limit of 65536"},
      {"above the bulk limit", header(262145, 2), 1,
       "refused a vsock frame: the payload is 262145 bytes, more than the limit of 262144"},
      {"above the json limit, type unknown too", header(1048577, 9), 0,
       "refused a vsock frame: the payload is 1048577 bytes, more than the limit of 1048576"},
      {"type 0", header(0, 0), 0, "refused a vsock frame: unknown frame type 0x0"},
      {"type 255", header(0, 255), 2, "refused a vsock frame: unknown frame type 0xff"},
      {"terminal type on json", header(0, 2), 0, "refused a vsock frame: unknown frame type 0x2"},
      {"type 7 on terminal", header(0, 7), 2, "refused a vsock frame: unknown frame type 0x7"},
      {"type 5 on bulk", header(0, 5), 1, "refused a vsock frame: unknown frame type 0x5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s(c.bytes, 5);
    Reader r = c.channel == 0 ? Reader::json(s) : c.channel == 1 ? Reader::bulk(s) : Reader::terminal(s);
    EXPECT_EQ(readError(r), c.error);
    // The failure is remembered: the stream is not read again.
    const int reads = s.reads;
    EXPECT_EQ(readError(r), c.error);
    EXPECT_EQ(s.reads, reads);
  }
  // Exactly the limit passes.
  MemoryStream s(header(65536, 1) + big);
  auto r = Reader::terminal(s);
  auto f = r.readFrame();
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->payload().size(), 65536u);
}

TEST(GuestFrameReader, JsonPayloadRefusesOtherTypes) {
  auto p = jsonPayload(Frame(2, Bytes{}));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "refused a vsock frame: unknown frame type 0x2");
  ASSERT_NE(p.error().as<result::FrameRefusal>(), nullptr);
  EXPECT_EQ(p.error().as<result::FrameRefusal>()->detail, "unknown frame type 0x2");
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Every golden frame is read by the guest's reader; host messages and acknowledgements decode,
// and every guest message the guest writes is byte-identical to its golden.
TEST(GuestGolden, ReadsEveryFrameAndWritesEveryGuestMessageByteIdentical) {
  std::ifstream in(std::string(NIMBAR_SOURCE_DIR) + "/kit/guest/testdata/wire_golden.jsonl");
  ASSERT_TRUE(in) << "golden file missing";
  const std::regex line(R"re("hex":"([0-9a-f]+)","kind":"(\w+)","name":"(\w+)")re");
  std::string text;
  int counted = 0;
  while (std::getline(in, text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    const std::string bytes = fromHex(m[1]), kind = m[2], name = m[3];
    SCOPED_TRACE(name);
    MemoryStream s(bytes, 7);
    auto r = Reader::json(s);
    auto frame = r.readFrame();
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    EXPECT_TRUE(r.readFrame().error().is(result::ErrEndOfStream()));
    if (kind == "hostControl") {
      auto msg = decodeHostControlFrame(*frame);
      ASSERT_TRUE(msg.ok()) << msg.error().text();
      EXPECT_EQ(name.rfind(typeName(*msg), 0), 0u) << typeName(*msg);
    } else if (kind == "ack") {
      auto seq = decodeAckFrame(*frame);
      ASSERT_TRUE(seq.ok()) << seq.error().text();
    } else if (kind == "guestControl") {
      auto written = marshalFrame(GuestControlMessage::decode(*frame));
      ASSERT_TRUE(written.ok()) << written.error().text();
      EXPECT_EQ(*written, bytes);
    } else {
      ASSERT_EQ(kind, "event");
      auto written = marshalFrame(GuestEventMessage::decode(*frame));
      ASSERT_TRUE(written.ok()) << written.error().text();
      EXPECT_EQ(*written, bytes);
    }
    ++counted;
  }
  EXPECT_GE(counted, 27);
}

}  // namespace
}  // namespace nimbar::guest::proto
