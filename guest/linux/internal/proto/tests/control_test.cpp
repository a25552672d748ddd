#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest/linux/internal/proto/bulk.h"
#include "guest/linux/internal/proto/context_name.h"
#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/proto/forward.h"
#include "guest/linux/internal/proto/terminal.h"
#include "guest/linux/internal/proto/tests/memory_stream.h"
#include "guest/linux/internal/link/stream.h"

namespace nimbar::guest::proto {
namespace {

using testing::header;
using testing::MemoryStream;

std::string refusal(std::string_view payload) {
  auto m = decodeHostControl(payload);
  return m.ok() ? "accepted " + std::string(typeName(*m)) : m.error().text();
}

TEST(GuestHostControl, DecodesTheStateRequestsBesideKitsControlMessages) {
  EXPECT_EQ(refusal(R"({"type":"collectState"})"), "accepted collectState");
  EXPECT_EQ(refusal(R"({"type":"restoreState"})"), "accepted restoreState");
  EXPECT_EQ(refusal(R"({"type":"poweroff"})"), "accepted poweroff");
  EXPECT_EQ(refusal(R"({"type":"flush","token":"abc"})"), "accepted flush");
}

TEST(GuestHostControl, RefusesInTheGuestsWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1])", "refused a vsock message (control, host to guest): the message is a list, not an object"},
      {R"({"a":1})", "refused a vsock message (control, host to guest): the message has no \"type\""},
      {R"({"type":1})", "refused a vsock message (control, host to guest): \"type\" is a number, not a string"},
      {R"({"type":"Poweroff"})", "refused a vsock message (control, host to guest): unknown message type \"Poweroff\""},
      // The guest's own messages do not travel to it.
      {R"({"type":"hello"})", "refused a vsock message (control, host to guest): unknown message type \"hello\""},
      {R"({"type":"poweroff","x":1})", "refused a vsock message (poweroff): unknown field \"x\""},
      {R"({"type":"collectState","x":1})", "refused a vsock message (collectState): unknown field \"x\""},
      {R"({"type":"flush","x":1})", "refused a vsock message (flush): unknown field \"x\""},
      {R"({"type":"provisionStep","index":"1","name":"n","script":"","timeoutMs":1})",
       "refused a vsock message (provisionStep): \"index\" is a string, not a number"},
      {R"({"type":"startAgent","columns":0,"rows":1,"term":"x","stdin":"tty","stdout":"tty","stderr":"tty"})",
       "refused a vsock message (control, host to guest, startAgent): \"columns\" is 0, outside 1 to 65535"},
  };
  for (const auto& [payload, want] : cases) {
    auto m = decodeHostControl(payload);
    ASSERT_FALSE(m.ok()) << payload;
    EXPECT_EQ(m.error().text(), want) << payload;
    EXPECT_NE(m.error().as<result::MessageRefusal>(), nullptr);
  }
}

TEST(GuestAck, DecodesTheSequenceAndRefusesOutOfRange) {
  auto ok = decodeAck(R"({"sequence":64,"type":"ack"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 64);
  auto neg = decodeAck(R"({"sequence":-1,"type":"ack"})");
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().text(),
            "refused a vsock message (events, host to guest, ack): \"sequence\" is -1, outside 0 to 9007199254740991");
  EXPECT_EQ(decodeAck(R"({"type":"nack"})").error().text(),
            "refused a vsock message (events, host to guest): unknown message type \"nack\"");
}

TEST(GuestForwardOpen, ReadsExactlyTheOpenFrame) {
  auto port = [](std::string bytes) -> std::string {
    MemoryStream s(bytes + "after", 1);
    auto p = ReadForwardOpen(s);
    if (!p) return p.error().text();
    // Nothing past the open frame was taken from the stream.
    EXPECT_EQ(s.left(), 5u);
    return std::to_string(*p);
  };
  EXPECT_EQ(port(header(4, 1) + std::string("\x00\x00\x1f\x90", 4)), "8080");
  EXPECT_EQ(port(header(4, 1) + std::string("\x00\x00\xff\xff", 4)), "65535");
  EXPECT_EQ(port(header(4, 2) + "abcd"), "refused a vsock frame: unknown frame type 0x2");
  EXPECT_EQ(port(header(4, 1) + std::string("\x00\x00\x00\x00", 4)),
            "refused a vsock frame: the open frame's port 0 is outside 1 to 65535");
  EXPECT_EQ(port(header(4, 1) + std::string("\x00\x01\x00\x00", 4)),
            "refused a vsock frame: the open frame's port 65536 is outside 1 to 65535");

  // A wrong length is refused before any payload byte is read.
  MemoryStream five(header(5, 1) + "abcde");
  auto r = ReadForwardOpen(five);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "refused a vsock frame: the open frame's payload is 5 bytes, not 4");
  EXPECT_NE(r.error().as<result::FrameRefusal>(), nullptr);
  EXPECT_EQ(five.left(), 5u);

  MemoryStream empty("");
  EXPECT_TRUE(ReadForwardOpen(empty).error().is(result::ErrEndOfStream()));
  MemoryStream cut(header(4, 1) + "ab");
  EXPECT_TRUE(ReadForwardOpen(cut).error().is(link::ErrUnexpectedEnd()));
  MemoryStream cutHeader(header(4, 1).substr(0, 2));
  EXPECT_TRUE(ReadForwardOpen(cutHeader).error().is(link::ErrUnexpectedEnd()));

  EXPECT_EQ(EncodeForwardReady(), header(0, 2));
  EXPECT_EQ(EncodeForwardRefused(ForwardRefusal::malformed), header(1, 3) + "\x05");
  EXPECT_EQ(forwardRefusalText(5), "the open frame was refused");
  EXPECT_EQ(forwardRefusalText(9), "reason 9");
}

TEST(GuestPersistPaths, KeepsValidEntriesSortedBytewise) {
  const std::vector<std::string> entries = {"~/b", "x", "~/a", "~/", "~/../x", "~/a//b", "/abs", "~/\xc3\xa9", "~/Z"};
  EXPECT_EQ(PersistPaths(entries), (std::vector<std::string>{"Z", "a", "b", "\xc3\xa9"}));
}

TEST(GuestContextName, AcceptsOnlyCleanRelativeNamesWithinTheLimit) {
  EXPECT_TRUE(ValidContextName("notes/plan.md"));
  EXPECT_TRUE(ValidContextName(std::string(512, 'a')));
  for (const std::string& bad : std::vector<std::string>{"", "/notes", "a/../b", "a//b", "a/", ".", "a\tb", "\xff", std::string(513, 'a')})
    EXPECT_FALSE(ValidContextName(bad)) << bad;
}

TEST(GuestTerminalFrames, DecodeToTheGuestAndEncodeFromIt) {
  auto decode = [](std::uint8_t type, std::string payload) {
    auto f = DecodeTerminalFrame(Frame(type, Bytes(reinterpret_cast<const std::byte*>(payload.data()),
                                                   reinterpret_cast<const std::byte*>(payload.data() + payload.size()))));
    return f.ok() ? std::string("ok") : f.error().text();
  };
  EXPECT_EQ(decode(2, std::string("\x00\x18\x00\x50", 4)), "ok");
  EXPECT_EQ(decode(3, "\x09"), "refused a vsock message (terminal, signal): KILL goes by the control channel");
  EXPECT_EQ(decode(3, "\xff"), "refused a vsock message (terminal, signal): 255 is not 1, 2, 3 or 15");
  EXPECT_EQ(decode(3, "\x0f"), "ok");
  EXPECT_EQ(decode(6, "x"), "refused a vsock message (terminal): a stderr frame may not travel to the guest");
  EXPECT_EQ(decode(2, "abc"), "refused a vsock message (terminal): resize frame: 3 bytes, not 4");
  EXPECT_EQ(decode(7, ""), "refused a vsock frame: unknown frame type 0x7");

  auto out = MarshalTerminalFrame(TerminalFrame::exit(0, 15));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, header(8, 4) + std::string("\x00\x00\x00\x00\x00\x00\x00\x0f", 8));
  EXPECT_EQ(MarshalTerminalFrame(TerminalFrame::data(Bytes(65537))).error().text(),
            "refused a vsock message (terminal, data): 65537 bytes, more than 65536");
  EXPECT_EQ(MarshalTerminalFrame(TerminalFrame::resize(24, 80)).error().text(),
            "refused a vsock message (terminal): a resize frame may not travel from the guest");
}

}  // namespace
}  // namespace nimbar::guest::proto
