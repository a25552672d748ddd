#include "guest/linux/internal/facts/facts.h"

#include <gtest/gtest.h>

#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::facts {
namespace {

using run::testing::TempRoot;

std::string textOf(const result::Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }

TEST(Facts, ImageIdIsTheKeyImageIdInAnyCase) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"imageId":"img_01","other":1})", "img_01"},
      {R"({"IMAGEID":"upper"})", "upper"},
      {R"({"imageid":"first","ImageId":"last"})", "last"},
      {R"({"other":"x"})", ""},
      {R"({"imageId":null})", ""},
      {"null", ""},
      {R"({"imageId":5})", "error: the image id is not a text"},
      {R"(["imageId"])", "error: the image file is not a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(imageIdOf(c.json)), c.want) << c.json;
  EXPECT_TRUE(textOf(imageIdOf("{not json")).starts_with("error: invalid JSON: ")) << textOf(imageIdOf("{not json"));
}

TEST(Facts, PrettyNameIsTheFirstSuchLineUnquoted) {
  EXPECT_EQ(prettyName("NAME=\"Debian\"\n  PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"  \nPRETTY_NAME=x\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(prettyName("NAME=Debian\n"), std::nullopt);
  EXPECT_EQ(prettyName("PRETTY_NAME='A \\\"b\\\"'"), "A \\\"b\\\"");
  EXPECT_EQ(prettyName("PRETTY_NAME=\"A \\\"b\\\"\""), "A \"b\"");
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {{"", ""}, {"\"", "\""}, {"\"\"", ""}, {"'x\"", "'x\""}, {"plain", "plain"},
               {"\"a\\\\b\\$c\\`d\\e\"", "a\\b$c`d\\e"}, {"\"\\\\\\\"\"", "\\\""}, {"'\\\\'", "\\\\"}};
  for (const auto& c : cases) EXPECT_EQ(unquote(c.value), c.want) << c.value;
}

TEST(Facts, BootTimeIsTheBtimeLineInMicroseconds) {
  auto ok = parseBootTime("cpu 1 2 3\nbtime 1700000000\nprocesses 5\n", "/proc/stat");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1'700'000'000'000'000);
  EXPECT_EQ(*parseBootTime("btime  9007199254 \n", "p"), 9'007'199'254'000'000);
  struct Case {
    const char* text;
    const char* want;
  } bad[] = {
      {"btime -5\n", "bad btime \"-5\""},
      {"btime soon\n", "bad btime \"soon\""},
      {"btime 9007199255\n", "bad btime \"9007199255\""},
      {"btime \n", "bad btime \"\""},
      {"cpu 1\nbtimes 5\n", "/proc/stat has no btime"},
  };
  for (const auto& c : bad) {
    auto r = parseBootTime(c.text, "/proc/stat");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_FALSE(parseBootTime(std::string(70'000, 'x') + "\nbtime 1\n", "/proc/stat"));
  auto live = readBootTime("/proc/stat");
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_GT(*live, 0);
}

TEST(Facts, ReadLimitedRefusesAFileOverItsLimit) {
  TempRoot root;
  root.write("four", std::string(4096, 'a'));
  root.write("over", std::string(4097, 'a'));
  EXPECT_EQ(textOf(readLimited(root / "four", 4096)).size(), 4096u);
  EXPECT_EQ(textOf(readLimited(root / "over", 4096)), "error: " + (root / "over") + " is larger than 4096 bytes");
  auto missing = readLimited(root / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(result::errnoOf(missing.error()), ENOENT);
}

}  // namespace
}  // namespace nimbar::guest::facts
