#include <gtest/gtest.h>

#include <sstream>

#include "kit/access/secret.h"
#include "kit/access/sign_in_host.h"
#include "kit/access/sign_in_token_reader.h"
#include "kit/access/token_capture.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::test {
namespace {

const std::string kPrefix = "sk-ant-";
const std::string kToken = kPrefix + std::string(20, 'A');  // the shortest token
const std::string kLonger = kPrefix + std::string(30, 'b');

std::span<const std::byte> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Feeds the whole output, then ends it; the best token or the empty text.
std::string capture(const std::vector<std::string>& chunks, std::string_view prefix = kPrefix) {
  SignInTokenReader reader(prefix);
  for (const auto& c : chunks) reader.feed(bytesOf(c));
  reader.finish();
  auto token = reader.token();
  return token ? std::string(token->exposeText()) : std::string();
}

TEST(SignInTokenReader, EscapeAndSeparatorTable) {
  const std::string shortRun = kPrefix + std::string(19, 'A');
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::string token;
  } cases[] = {
      {"plain line", {"Your token: " + kToken + "\n"}, kToken},
      {"colour before and after", {"\x1b[1;32m" + kToken + "\x1b[0m\n"}, kToken},
      {"colour inside", {kPrefix + "AAAAA\x1b[38;5;208mAAAAAAAAAAAAAAA\x1b[m\n"}, kToken},
      {"split across chunks", {"x " + kPrefix + "AAAAAAAAAA", "AAAAAAAAAA\r\n"}, kToken},
      {"carriage return continues the run", {kPrefix + "AAAAAAAAAA\rAAAAAAAAAA\n"}, kToken},
      {"line feed ends it", {kPrefix + "AAAAAAAAAA\nAAAAAAAAAA\n"}, ""},
      {"tab ends it", {kPrefix + "AAAAAAAAAA\tAAAAAAAAAA\n"}, ""},
      {"space ends it", {kPrefix + "AAAAAAAAAA AAAAAAAAAA\n"}, ""},
      {"cursor positioning ends it", {kPrefix + "AAAAAAAAAA\x1b[3;1HAAAAAAAAAA\n"}, ""},
      {"cursor forward ends it", {kPrefix + "AAAAAAAAAA\x1b[2CAAAAAAAAAA\n"}, ""},
      {"erase line continues", {kPrefix + "AAAAAAAAAA\x1b[KAAAAAAAAAA\n"}, kToken},
      {"byte above 0x7f ends it", {kPrefix + "AAAAAAAAAA\xc3\xa9" + "AAAAAAAAAA\n"}, ""},
      {"title with BEL is skipped", {"\x1b]0;" + kLonger + "\x07" + kToken + "\n"}, kToken},
      {"title with ST is skipped", {"\x1b]2;" + kLonger + "\x1b\\" + kToken + "\n"}, kToken},
      {"two-byte escape is consumed", {kPrefix + "AAAAAAAAAA\x1b" "7AAAAAAAAAA\n"}, kToken},
      {"charset escape with intermediate", {"\x1b(B" + kToken + "\n"}, kToken},
      {"one byte too short", {shortRun + "\n"}, ""},
      {"bytes in front of the prefix", {"x" + kToken + "\n"}, ""},
      {"longer wins", {kToken + " " + kLonger + " " + kToken + "\n"}, kLonger},
      {"equal length: first wins", {kToken + " " + kPrefix + std::string(20, 'Z') + "\n"}, kToken},
      {"token at the very end is completed by finish", {"token " + kToken}, kToken},
      {"empty prefix never matches", {kToken + "\n"}, ""},
      {"4096 bytes is a token", {kPrefix + std::string(4096 - kPrefix.size(), 'q') + "\n"},
       kPrefix + std::string(4096 - kPrefix.size(), 'q')},
      {"4097 bytes is discarded", {kPrefix + std::string(4097 - kPrefix.size(), 'q') + "\n"}, ""},
  };
  for (const auto& c : cases) {
    const std::string prefix = c.name == "empty prefix never matches" ? "" : kPrefix;
    EXPECT_EQ(capture(c.chunks, prefix), c.token) << c.name;
  }
  EXPECT_EQ(capture({"sk ant " + kToken + "\n"}, "sk ant "), "") << "a prefix with a space never matches";
}

TEST(SignInTokenReader, OverlongControlStringIsAbandoned) {
  // Past 4096 bytes the string is dropped and what follows is ordinary output again.
  SignInTokenReader reader(kPrefix);
  reader.feed(bytesOf("\x1b]0;" + std::string(4097, 'x') + " " + kToken + "\n"));
  EXPECT_TRUE(reader.hasToken());
}

TEST(SignInTokenReader, FeedReportsOnlyTheChunkThatCompletedABetterToken) {
  SignInTokenReader reader(kPrefix);
  EXPECT_FALSE(reader.feed(bytesOf(kToken)));  // the run has not ended yet
  EXPECT_FALSE(reader.hasToken());
  EXPECT_EQ(reader.bufferedCount(), kToken.size());
  const auto token = reader.feed(bytesOf("\n"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->exposeText(), kToken);
  EXPECT_FALSE(reader.feed(bytesOf(kToken + "\n")));  // equal, not better
  EXPECT_FALSE(reader.finish());
}

TEST(SignInTokenReader, ClearWipesBothBuffers) {
  SignInTokenReader reader(kPrefix);
  reader.feed(bytesOf(kToken + "\n" + kPrefix + "partial"));
  ASSERT_NE(reader.storageForTests(), std::string(8192, '\0'));
  reader.clear();
  EXPECT_FALSE(reader.hasToken());
  EXPECT_EQ(reader.bufferedCount(), 0u);
  EXPECT_EQ(reader.storageForTests(), std::string(8192, '\0'));
  reader.feed(bytesOf(kToken + "\n"));  // usable again
  EXPECT_TRUE(reader.hasToken());
}

TEST(Secret, NeverPrintsAndEmptiesWhenMovedFrom) {
  Secret secret(std::string_view("hunter2-token"));
  std::ostringstream out;
  out << secret;
  EXPECT_EQ(out.str(), "<secret>");
  Secret moved(std::move(secret));
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
  EXPECT_EQ(moved.exposeText(), "hunter2-token");
  Secret copy = moved;
  EXPECT_EQ(copy, moved);
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_NE(copy, moved);
}

TEST(TokenCaptureOutcome, TextsHideTheToken) {
  EXPECT_EQ(TokenCaptureOutcome::token(Secret(std::string_view("abc"))).description(), "token (hidden)");
  EXPECT_EQ(TokenCaptureOutcome::ended(2).description(), "ended (status 2)");
  EXPECT_EQ(TokenCaptureOutcome::endedWithoutToken(1).description(), "ended with a token but status 1");
  EXPECT_NE(TokenCaptureOutcome::ended(1), TokenCaptureOutcome::endedWithoutToken(1));
}

TEST(SignInCommandLine, EnvironmentIsCurated) {
  const auto empty = SignInCommandLine::environment({}, "/home/u");
  EXPECT_EQ(empty, (std::map<std::string, std::string>{
                       {"HOME", "/home/u"},
                       {"TERM", "xterm-256color"},
                       {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin:"
                                "/home/u/.claude/local"}}));

  const auto env = SignInCommandLine::environment(
      {{"HOME", "/h"}, {"USER", "u"}, {"LC_ALL", "C"}, {"LANG", "en"}, {"TERM", "dumb"}, {"ANTHROPIC_API_KEY", "k"},
       {"HTTPS_PROXY", "p"}, {"PATH", "/usr/local/bin::rel:/bin:/usr/local/bin:/x"}},
      "/home/u");
  EXPECT_EQ(env, (std::map<std::string, std::string>{
                     {"HOME", "/h"},
                     {"USER", "u"},
                     {"LC_ALL", "C"},
                     {"LANG", "en"},
                     {"TERM", "xterm-256color"},
                     {"PATH", "/usr/local/bin:/bin:/x:/opt/homebrew/bin:/home/u/.local/bin:/home/u/.claude/local"}}));
}

TEST(SignInCommandLine, RefusalsAndClamps) {
  const std::vector<std::vector<std::string>> refused{
      {}, {""}, {"-c"}, {"A=b"}, {"/bin/sh"}, {"bin/claude"}, {"claude", std::string("a\0b", 3)}};
  for (const auto& argv : refused) {
    try {
      SignInCommandLine::check(argv);
      ADD_FAILURE() << "accepted " << (argv.empty() ? "<empty>" : argv.front());
    } catch (const NimbarError& e) {
      EXPECT_EQ(e, NimbarError(NimbarError::Code::configInvalid, "The sign-in command is not valid."));
    }
  }
  EXPECT_NO_THROW(SignInCommandLine::check({"claude", "setup-token"}));
  EXPECT_EQ(SignInCommandLine::clampDimension(70000), 65535);
  EXPECT_EQ(SignInCommandLine::clampDimension(-3), 0);
  EXPECT_EQ(SignInCommandLine::clampDimension(200), 200);
}

}  // namespace
}  // namespace nimbar::test
