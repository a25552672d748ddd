#include "daemon/nimbard/agentstate/memory_text.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbar::agentstate {
namespace {

TEST(MemoryText, CleanDropsEscapesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\r\nb\tc", "a\nb\tc"},
      {"\x1b[1;31mword\x1b[0m", "word"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title\x1b\\text", "text"},
      {"keep\x1b]no end", "keep"},
      {"\x1b]x\x1b[2Jy", "y"},
      {"\x1b[3\nm", "\nm"},
      {"\x1b" "7a", "a"},
      {"\x1b\xC3\xA9", "\xC3\xA9"},
      {"\x1b\x1b[0mz", "z"},
      {"\xC2\x9B" "31m", "31m"},
      {"a\xE2\x80\xAE" "b\xE2\x81\xA7" "c\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\x8B", "abc\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\x8B"},
      {"\x7f\x01x\x1b", "x"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryText::clean(c.in), c.out) << c.in;
}

TEST(MemoryText, PrefixCutsWholeCharacters) {
  const std::string text = "ab\xC3\xA9";  // 4 bytes, 3 characters
  EXPECT_EQ(MemoryText::prefix(text, 4), (MemoryText::Prefix{text, false}));
  EXPECT_EQ(MemoryText::prefix(text, 3), (MemoryText::Prefix{"ab", true}));
  EXPECT_EQ(MemoryText::prefix("e\xCC\x81x", 2), (MemoryText::Prefix{"", true}));  // e + combining mark is one
  EXPECT_EQ(MemoryText::prefix("\xF0\x9F\x98\x80", 3), (MemoryText::Prefix{"", true}));
  EXPECT_EQ(MemoryText::prefix("", 0), (MemoryText::Prefix{"", false}));
  EXPECT_EQ(MemoryText::prefix("a", -1), (MemoryText::Prefix{"", true}));
}

TEST(MemoryText, TokenRules) {
  struct Case {
    std::string text;
    bool token;
  };
  const Case cases[] = {
      {"ghp_1234567", false},
      {"ghp_12345678", true},
      {"key=ghp_12345678", true},
      {"key: \"sk_live_abcdefgh\"", true},
      {"[xoxb-abcdefgh]", true},
      {"AKIA1234567", false},
      {std::string(30, 'a') + "1", false},
      {std::string(31, 'a') + "1", true},
      {std::string(32, 'a'), false},
      {std::string(32, '1'), false},
      {"3f786850e387550fdab836ed7e6dc881de23001b", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {std::string(20, 'a') + "." + std::string(11, '1'), false},
      {std::string(20, 'a') + "/" + std::string(11, '1'), false},
      {"x-----BEGIN RSA PRIVATE KEY-----", true},
      {"", false},
      {"plain words about memory", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryText::looksLikeToken(c.text), c.token) << c.text;
}

TEST(MemoryText, HashIsOfTheBytesAsTheyStand) {
  EXPECT_EQ(MemoryText::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(MemoryText::hash("caf\xC3\xA9"), MemoryText::hash("cafe\xCC\x81"));
}

}  // namespace
}  // namespace nimbar::agentstate
