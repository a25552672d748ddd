#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kit/run/terminal_filter.h"

namespace nimbar {
namespace {

std::string run(std::string_view input) {
  TerminalFilter f;
  return f.filter(input);
}

std::string runByteByByte(std::string_view input) {
  TerminalFilter f;
  std::string out;
  for (char c : input) out += f.filter(std::string_view(&c, 1));
  return out;
}

std::string osc(std::string_view body, std::string_view end = "\x07") { return "\x1b]" + std::string(body) + std::string(end); }

TEST(TerminalFilter, EdgeCases) {
  const std::string title300(300, 'T');
  const std::string id64(64, 'i');
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text\r\n\t\x7f", "plain text\r\n\t\x7f"},
      // UTF-8
      {"\xE2" "A", "A"},
      {"\xC2\x85", ""},
      {"\xC2\xA0", "\xC2\xA0"},
      {"\x85", ""},
      {"\xC0\xAF\xED\xA0\x80\xF5\x80", ""},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // CSI
      {"\x9b" "31m", "\x1b[31m"},
      {"\x1b\x1b[m", "\x1b[m"},
      {"\x1b[21t", ""},
      {"\x1b[20t", ""},
      {"\x1b[?21t", ""},
      {"\x1b[21;1t", ""},
      {"\x1b[0021t", ""},
      {"\x1b[18t", "\x1b[18t"},
      {"\x1b[22t", "\x1b[22t"},
      {"\x1b[;21t", "\x1b[;21t"},
      {"\x1b[99999999999999999999t", "\x1b[99999999999999999999t"},
      {"\x1b[1\n", "\n"},
      {"\x1b[1\x18m", "m"},
      {"\x1b[1\xC3\xA9", "\xC3\xA9"},
      // ESC sequences
      {"\x1b%G", ""},
      {"\x1b G", ""},
      {"\x1b F", ""},
      {"\x1b(B", "\x1b(B"},
      {"\x1b#8", "\x1b#8"},
      {"\x1b  G", "\x1b  G"},
      {"\x1b\\", ""},
      {"\x1b" "7\x1b" "c\x1bM", "\x1b" "7\x1b" "c\x1bM"},
      {"\x84\x85\x8d", ""},
      // OSC titles
      {osc("0;hi"), osc("0;hi")},
      {"\x9d" "2;title\x9c", "\x1b]2;title\x1b\\"},
      {osc("2;a\nb\xE2\x80\xAE" "c\xEF\xBB\xBF" "d"), osc("2;abcd")},
      {osc("0;" + title300), osc("0;" + std::string(256, 'T'))},
      {osc("0;a\xE2\x80\x8B" "b\xFF" "c", "\x1b\\"), osc("0;a\xE2\x80\x8B" "b\xEF\xBF\xBD" "c", "\x1b\\")},
      {osc("1;\xE0\xA0x\xF0\x9F\x98"), osc("1;\xEF\xBF\xBDx\xEF\xBF\xBD")},
      {osc("1;\xE0\x80x") + "y", "x\ay"},  // 0x80 outside a character ends the OSC
      // Other OSCs are dropped; the text after them passes.
      {osc("52;c;SGVsbG8=") + "after", "after"},
      {osc("7;file:///etc") + "after", "after"},
      {osc("0") + "after", "after"},
      {osc("00;x") + "after", "after"},
      {osc(";x"), ""},
      // Hyperlinks
      {osc("8;;"), osc("8;;")},
      {osc("8;id=" + id64 + ";HTTPS://example.com/a;b"), osc("8;id=" + id64 + ";HTTPS://example.com/a;b")},
      {osc("8;;http://x"), osc("8;;http://x")},
      {osc("8;;https://"), ""},
      {osc("8;;http://"), ""},
      {osc("8;;file:///etc/passwd"), ""},
      {osc("8;;https://a b"), ""},
      {osc("8;id=" + id64 + "x;https://a"), ""},
      {osc("8;id=;https://a"), ""},
      {osc("8;name=x;https://a"), ""},
      {osc("8;https://a"), ""},
      // Control strings
      {"\x1bPq#0;1\x07still\x1b\\after", "after"},
      {"\x90" "dcs\x9c" "after", "after"},
      {"\x1bX sos \x1b\\\x1b^pm\x1b\\\x1b_apc\x1b\\ok", "ok"},
      {osc("0;t", "\x1b" "A"), "\x1b" "A"},
      {osc("0;t", "\x9b") + "1m", "\x1b[1m"},
      {osc("0;t", "\x18") + "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(runByteByByte(c.in), c.out) << "byte by byte: " << testing::PrintToString(c.in);
  }
}

TEST(TerminalFilter, BufferLimits) {
  const std::string body4094 = "0;" + std::string(4092, 'x');
  EXPECT_EQ(run(osc(body4094)), osc("0;" + std::string(256, 'x')));
  EXPECT_EQ(run(osc(body4094 + "x") + "next"), "next");
  const std::string params4094(4094, '1');
  EXPECT_EQ(run("\x1b[" + params4094 + "m").size(), 4097u);
  EXPECT_EQ(run("\x1b[" + params4094 + "1m" + "after"), "after");
  // An over-long escape sequence is not ended by a final byte in 0x30-0x3F.
  EXPECT_EQ(run("\x1b" + std::string(4095, ' ') + "0" + "1A" + "ok"), "ok");
}

TEST(TerminalFilter, HeldByteCount) {
  struct Case {
    std::string in;
    std::size_t held;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"\x1b", 1},
      {"\x1b[12", 4},
      {"\x9b" "12", 4},
      {"\xE2\x82", 2},
      {"\x1b(", 2},
      {"\x1b[" + std::string(4095, '1'), 0},
      {"\x1b]" + std::string(4094, 'x') + "\x1b", 4097},
      {"\x1bPdata", 2},
  };
  for (const auto& c : cases) {
    TerminalFilter f;
    f.filter(c.in);
    EXPECT_EQ(f.heldByteCount(), c.held) << testing::PrintToString(c.in.substr(0, 20));
  }
}

TEST(TerminalFilter, CutCharacterIsWrittenWholeByTheSecondCall) {
  TerminalFilter f;
  EXPECT_EQ(f.filter("a\xE2\x82"), "a");
  EXPECT_EQ(f.heldByteCount(), 2u);
  EXPECT_EQ(f.filter(""), "");
  EXPECT_EQ(f.heldByteCount(), 2u);
  EXPECT_EQ(f.filter("\xAC!"), "\xE2\x82\xAC!");
}

TEST(TerminalFilter, FinishDropsWhatIsHeld) {
  TerminalFilter f;
  EXPECT_EQ(f.filter("x\x1b"), "x");
  EXPECT_EQ(f.finish(), "");
  EXPECT_EQ(f.heldByteCount(), 0u);
  EXPECT_EQ(f.filter("[1m"), "[1m");
}

TEST(TerminalFilter, RandomSplitsGiveTheSameOutput) {
  // A stream mixing every kind of item, repeated with random cuts.
  const std::string stream =
      "hello \xE2\x82\xAC \x1b[1;31mred\x1b[0m \x9b" "2J" + osc("0;T\xE2\x80\xAEitle") + "\x1bPdcs\x07\x1b\\" +
      osc("8;id=a;https://x.y/z") + "link" + osc("8;;") + "\x1b(B\x1b%G\x1b[21t\xC2\x85\xF0\x9F\x98\x80\xED\xA0\x80" +
      "\x1b]2;" + std::string(300, 'q') + "\x9c" + "\x1b[" + std::string(5000, '9') + "m end\r\n";
  const std::string whole = run(stream);
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    TerminalFilter f;
    std::string out;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 64)(rng);
      out += f.filter(std::string_view(stream).substr(pos, n));
      pos += n;
    }
    ASSERT_EQ(out, whole) << "round " << round;
  }
  EXPECT_EQ(runByteByByte(stream), whole);
}

TEST(TerminalFilter, RandomBytesSplitAnywhereGiveTheSameOutput) {
  std::mt19937 rng(987);
  // Bytes drawn mostly from the interesting ones, so sequences actually form.
  static const char kAlphabet[] = "\x1b\x9b\x9d\x9c\x90\x07\x18[];\\%0128t Pm\xC2\xA0\x85\xE2\x82\xAC\xF0\x9F\xED\xFF" "a";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    const std::size_t len = std::uniform_int_distribution<std::size_t>(0, 200)(rng);
    for (std::size_t i = 0; i < len; ++i)
      input.push_back(alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)]);
    const std::string whole = run(input);
    TerminalFilter f;
    std::string out;
    std::size_t pos = 0;
    while (pos < input.size()) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 7)(rng);
      out += f.filter(std::string_view(input).substr(pos, n));
      pos += n;
    }
    ASSERT_EQ(out, whole) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace nimbar
