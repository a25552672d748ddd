#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/result/format.h"

namespace nimbar::guest::result {
namespace {

using namespace std::chrono_literals;

TEST(GuestError, ChainsTextsAndFindsKnownErrorsAnywhereInTheChain) {
  const Error refused = Error::because(ErrRefused(), "configureRun was already received");
  const Error outer = Error::context("agent", Error::context("configure", refused));
  EXPECT_EQ(refused.text(), "refused: configureRun was already received");
  EXPECT_EQ(outer.text(), "agent: configure: refused: configureRun was already received");
  EXPECT_TRUE(outer.is(ErrRefused()));
  EXPECT_TRUE(outer.is(refused));
  EXPECT_FALSE(outer.is(ErrSkipTarget()));
  // Identity, not text: an error that merely reads "refused" is another error.
  EXPECT_FALSE(Error("refused").is(ErrRefused()));
  EXPECT_FALSE(ErrRefused().is(refused));
  ASSERT_TRUE(outer.cause().has_value());
  EXPECT_EQ(outer.cause()->text(), "configure: refused: configureRun was already received");
  EXPECT_FALSE(ErrRefused().cause().has_value());

  // A caller formats the text itself and keeps the cause.
  const Error wrapped = Error::wrap("refused: skip /x (" + ErrSkipTarget().text() + ")", ErrSkipTarget());
  EXPECT_TRUE(wrapped.is(ErrSkipTarget()));
}

TEST(GuestError, RefusalsCarryTheirPartsForCallersThatTellThemApart) {
  const Error frame = Error::context("bulk", frameRefused("unknown frame type 0x7"));
  EXPECT_EQ(frame.text(), "bulk: refused a vsock frame: unknown frame type 0x7");
  ASSERT_NE(frame.as<FrameRefusal>(), nullptr);
  EXPECT_EQ(frame.as<FrameRefusal>()->detail, "unknown frame type 0x7");
  EXPECT_EQ(frame.as<MessageRefusal>(), nullptr);

  const Error message = messageRefused("control, host to guest", "data after the message at byte 3");
  EXPECT_EQ(message.text(), "refused a vsock message (control, host to guest): data after the message at byte 3");
  ASSERT_NE(message.as<MessageRefusal>(), nullptr);
  EXPECT_EQ(message.as<MessageRefusal>()->context, "control, host to guest");
  EXPECT_EQ(message.as<FrameRefusal>(), nullptr);
}

TEST(GuestError, ResultAndStatusHoldValueOrError) {
  Result<int> good = 3;
  Result<int> bad = ErrEndOfStream();
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(ErrEndOfStream()));
  Status fine;
  Status failed = ErrRefused();
  EXPECT_TRUE(fine.ok());
  EXPECT_TRUE(failed.is(ErrRefused()));
  EXPECT_FALSE(fine.is(ErrRefused()));
}

TEST(GuestFormat, QuotesTextWithEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable non-ASCII stays
      {"\xff" "a\xc3", "\"\\xffa\\xc3\""},                               // bytes that are not UTF-8
      {"\xc2\x85", "\"\\u0085\""},                                        // C1 control
      {"\xe2\x80\xae", "\"\\u202e\""},                                    // bidirectional override
      {"\xc2\xa0", "\"\\u00a0\""},                                        // only the ASCII space prints
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                            // a format character above the BMP
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(GuestFormat, OctalHexAndDurations) {
  EXPECT_EQ(octal(0755), "0755");
  EXPECT_EQ(octal(04755), "04755");
  EXPECT_EQ(octal(0), "0");
  EXPECT_EQ(octal(1), "01");
  EXPECT_EQ(hex(0), "0");
  EXPECT_EQ(hex(0xab), "ab");
  EXPECT_EQ(hex(0xffffffffffffffffULL), "ffffffffffffffff");

  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},
      {3s, "3s"},
      {60s, "1m0s"},
      {1250ms, "1.25s"},
      {250ms, "250ms"},
      {10s, "10s"},
      {1h, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {1500ns, "1.5µs"},
      {100ns, "100ns"},
      {1ns, "1ns"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(duration(d), want);
}

}  // namespace
}  // namespace nimbar::guest::result
