#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guest/linux/internal/hook/capoutput.h"
#include "guest/linux/internal/hook/raw_json.h"

namespace nimbar::guest::hook {
namespace {

std::string bashInput(const std::string& response, const std::string& event = "\"PostToolUse\"") {
  return R"({"hook_event_name":)" + event + R"(,"tool_name":"Bash","tool_response":)" + response + "}";
}

// The updated tool output of an answer, parsed.
nlohmann::json updated(const std::string& answer) {
  EXPECT_TRUE(answer.ends_with("}}\n"));
  auto doc = nlohmann::json::parse(answer);
  EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], "PostToolUse");
  return doc["hookSpecificOutput"]["updatedToolOutput"];
}

TEST(Cut, KeepsHeadAndTailWithoutSplittingCharacters) {
  EXPECT_FALSE(Cut(std::string(TextLimit, 'a')));
  std::string text = std::string(KeepBytes, 'h') + std::string(8193, 'm') + std::string(KeepBytes, 't');
  ASSERT_EQ(text.size(), TextLimit + 1);
  auto cut = Cut(text);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(KeepBytes, 'h') + "\n[Nimbar cut 8193 bytes of this output]\n" + std::string(KeepBytes, 't'));

  // "é" (2 bytes) across byte 12288 at the head, "€" (3 bytes) across the tail's start.
  std::string multi = std::string(KeepBytes - 1, 'a') + "é" + std::string(20000, 'b');
  multi += "€" + std::string(KeepBytes - 2, 'c');  // the tail would begin inside "€"
  cut = Cut(multi);
  ASSERT_TRUE(cut);
  std::string head = std::string(KeepBytes - 1, 'a');
  std::string tail = std::string(KeepBytes - 2, 'c');
  std::size_t removed = multi.size() - head.size() - tail.size();
  EXPECT_EQ(*cut, head + "\n[Nimbar cut " + std::to_string(removed) + " bytes of this output]\n" + tail);
  EXPECT_EQ(removed, 2u + 20000u + 3u);
}

TEST(CapOutput, BashCutsLongMembersAndKeepsTheRest) {
  std::string longText(32769, 'x');
  auto answer = capOutput(bashInput(R"({"stdout":")" + longText + R"(", "interrupted" : false, "n": 1.50, "a<b&c>":"<&>"})"));
  ASSERT_TRUE(answer);
  // Untouched members keep their bytes (1.50 stays 1.50), keys come in byte order, no HTML escapes.
  EXPECT_NE(answer->find(R"({"a<b&c>":"<&>","interrupted":false,"n":1.50,"stdout":")"), std::string::npos);
  auto out = updated(*answer);
  EXPECT_EQ(out["stdout"], std::string(KeepBytes, 'x') + "\n[Nimbar cut 8193 bytes of this output]\n" + std::string(KeepBytes, 'x'));
  EXPECT_FALSE(out.contains("stderr"));

  // stderr alone, with escapes in the text that must come back as the same text.
  std::string escaped = "\"\\\u0001\u2028";
  std::string stderrText = escaped + std::string(40000, 'e');
  auto cutErr = capOutput(bashInput(R"({"stderr":)" + nlohmann::json(stderrText).dump() + "}"));
  ASSERT_TRUE(cutErr);
  EXPECT_EQ(updated(*cutErr)["stderr"], *Cut(stderrText));
  EXPECT_NE(cutErr->find("\\u2028"), std::string::npos);
}

TEST(CapOutput, InputsThatGiveNoAnswer) {
  std::string longText(40000, 'x');
  const std::string longStdout = R"({"stdout":")" + longText + R"("})";
  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      {"stdout of exactly the limit", bashInput(R"({"stdout":")" + std::string(TextLimit, 'x') + R"("})")},
      {"stdout a number, stderr long", bashInput(R"({"stdout":5,"stderr":")" + longText + R"("})")},
      {"pre-tool event", bashInput(longStdout, "\"PreToolUse\"")},
      {"event not a text", bashInput(longStdout, "7")},
      {"response not an object", bashInput("[\"" + longText + "\"]")},
      {"another tool", R"({"tool_name":"Read","tool_response":)" + longStdout + "}"},
      {"mcp_x is no MCP tool", R"({"tool_name":"mcp_x","tool_response":")" + longText + R"("})"},
      {"tool name not a text", R"({"tool_name":1,"tool_response":)" + longStdout + "}"},
      {"not JSON", "{\"tool_name\":\"Bash\",\"tool_response\":" + longStdout},
      {"not UTF-8", bashInput(R"({"stdout":")" + longText + "\xff\"}")},
      {"not an object", "[]"},
      {"MCP object response", R"({"tool_name":"mcp__s__t","tool_response":{"text":")" + longText + R"("}})"},
      {"too deep", bashInput("{\"stdout\":\"" + longText + "\",\"d\":" + std::string(kMaxDepth + 1, '[') +
                             std::string(kMaxDepth + 1, ']') + "}")},
  };
  for (const auto& c : cases) EXPECT_FALSE(capOutput(c.input)) << c.what;
  // A missing or null event counts as post-tool.
  EXPECT_TRUE(capOutput(R"({"tool_name":"Bash","tool_response":)" + longStdout + "}"));
  EXPECT_TRUE(capOutput(bashInput(longStdout, "null")));
}

TEST(CapOutput, McpStringsAndTextBlocks) {
  std::string longText(40000, 'y');
  auto asString = capOutput(R"({"tool_name":"mcp__","tool_response":")" + longText + R"("})");
  ASSERT_TRUE(asString);
  EXPECT_EQ(updated(*asString), *Cut(longText));

  std::string image = R"({"type":"image", "data":"AAAA","mimeType":"image/png"})";
  auto blocks = capOutput(R"({"tool_name":"mcp__srv__tool","tool_response":[)" + image +
                          R"(,{"type":"text","text":")" + longText + R"(","z":1},{"type":"text","text":"short"}]})");
  ASSERT_TRUE(blocks);
  // The image block keeps its member order (only white space goes); the cut block is rewritten.
  EXPECT_NE(blocks->find(R"([{"type":"image","data":"AAAA","mimeType":"image/png"},{"text":")"), std::string::npos);
  auto out = updated(*blocks);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]["text"], *Cut(longText));
  EXPECT_EQ(out[1]["z"], 1);
  EXPECT_EQ(out[2]["text"], "short");
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWrite();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  void write(const std::string& s) {
    std::string_view rest = s;
    while (!rest.empty()) {
      ssize_t n = ::write(fds_[1], rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int readFd() const { return fds_[0]; }
  int writeFd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST(CapOutput, CommandWritesTheAnswerOrNothing) {
  char dir[] = "/tmp/hook-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string outPath = std::string(dir) + "/out";
  int out = ::open(outPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  auto runWith = [&](const std::string& input) {
    ::ftruncate(out, 0);
    ::lseek(out, 0, SEEK_SET);
    std::string path = std::string(dir) + "/in";
    int in = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::lseek(in, 0, SEEK_SET);
    EXPECT_EQ(CapOutput(in, out), 0);
    ::close(in);
    std::string written(static_cast<std::size_t>(::lseek(out, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(out, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
    return written;
  };
  std::string input = bashInput(R"({"stdout":")" + std::string(40000, 'x') + R"("})");
  EXPECT_EQ(runWith(input), *capOutput(input));
  // One byte past the input bound: nothing at all, even though the start would be cut.
  std::string huge = input.substr(0, input.size() - 2) + std::string(InputBytes, ' ') + "}";
  EXPECT_EQ(runWith(huge), "");
  ::close(out);
  std::filesystem::remove_all(dir);
}

TEST(ReportMode, PermissionModeMustMatchExactly) {
  EXPECT_EQ(permissionMode(R"({"permission_mode":"acceptEdits"})"), "acceptEdits");
  EXPECT_EQ(permissionMode(R"({"permission_mode" : "plan", "permission_mode2": 1})"), "plan");
  for (const char* bad : {R"({"permission_mode":"Plan"})", R"({"permission_mode":"plan "})", R"({"permission_mode":null})",
                          R"({"permission_mode":["plan"]})", R"({"mode":"plan"})", R"(["plan"])", "plan",
                          R"({"permission_mode":"\u0070lan_______________________________________________________________"})"})
    EXPECT_FALSE(permissionMode(bad)) << bad;
  // Escapes decode: a raw text of at most 66 bytes naming a mode is accepted.
  EXPECT_EQ(permissionMode(R"({"permission_mode":"\u0070lan"})"), "plan");
}

class ModeSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::mkdtemp(dir_), nullptr);
    path_ = std::string(dir_) + "/mode.sock";
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  void listen() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // The next datagram, or "" when none comes within a second.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "";
    char buffer[128];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  int report(const std::string& input) {
    Pipe in;
    in.write(input);
    in.closeWrite();
    return ReportMode(in.readFd(), path_);
  }
  char dir_[32] = "/tmp/mode-test-XXXXXX";
  std::string path_;
  int fd_ = -1;
};

TEST_F(ModeSocket, SendsOneBareDatagramPerReport) {
  listen();
  EXPECT_EQ(report(R"({"hook_event_name":"Stop","permission_mode":"acceptEdits"})"), 0);
  EXPECT_EQ(receive(), "acceptEdits");
  EXPECT_EQ(report(R"({"permission_mode":"Plan"})"), 0);
  EXPECT_EQ(report(R"({"permission_mode":"bypassPermissions"})"), 0);
  EXPECT_EQ(receive(), "bypassPermissions");
}

TEST_F(ModeSocket, NoListenerOrAFullQueueReturnsWithinTheBound) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(report(R"({"permission_mode":"plan"})"), 0);
  listen();
  // Nobody reads: the queue (a few datagrams) fills, and each later send gives up within
  // modeSendWait.
  for (int i = 0; i < 12; ++i) sendMode(path_, "plan");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(receive(), "plan");
}

}  // namespace
}  // namespace nimbar::guest::hook
