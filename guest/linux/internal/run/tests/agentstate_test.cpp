#include "guest/linux/internal/run/agentstate.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest/linux/internal/proto/bulk.h"
#include "guest/linux/internal/proto/tests/memory_stream.h"
#include "guest/linux/internal/run/tests/temp_root.h"
#include "kit/guest/configure_run.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using proto::testing::MemoryStream;
using testing::slurp;
using testing::statOf;
using testing::TempRoot;
namespace fs = std::filesystem;

// Keeps what is written (all of it, or only the frames' types and file records when `light`).
class Sink : public link::Writer {
 public:
  result::Status write(std::string_view bytes, task::Clock::duration) override {
    data.append(bytes);
    return {};
  }
  // The frames written, decoded.
  std::vector<BulkFrame> frames() const {
    MemoryStream in(data);
    auto reader = proto::Reader::bulk(in);
    std::vector<BulkFrame> out;
    for (;;) {
      auto f = reader.readFrame();
      if (!f) break;
      out.push_back(*proto::decodeBulkFrame(*f));
    }
    return out;
  }
  std::string data;
};

std::string encode(const std::vector<BulkFrame>& frames) {
  std::string out;
  for (const auto& f : frames) out += *proto::marshalBulkFrame(f);
  return out;
}

BulkFrame fileRecord(std::string path, std::int64_t mode, std::int64_t size) {
  return BulkFrame(BulkFrame::File{std::move(path), mode, size});
}
BulkFrame data(std::string_view text) { return BulkFrame(BulkFrame::Data{toBytes(text)}); }
BulkFrame end(std::int64_t files, std::int64_t bytes, std::int64_t skipped = 0) {
  return BulkFrame(BulkFrame::End{files, bytes, skipped});
}

const std::int64_t kUid = static_cast<std::int64_t>(::geteuid());

TEST(SaveAgentState, SendsEligibleFilesAndCountsWhatItPassesOver) {
  TempRoot home;
  home.write(".config/agent/a", "alpha");
  fs::permissions(home / ".config/agent/a", fs::perms(0640));
  home.write(".config/agent/sub/empty", "");
  home.write(".config/agent/linked", "x");
  fs::create_hard_link(home / ".config/agent/linked", home / "elsewhere");
  fs::create_symlink(home / "elsewhere", home / ".config/agent/symlink");
  home.write("notes/n", "dropped: not a ~/ entry");
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string sp = home / ".config/agent/sock";
  std::memcpy(a.sun_path, sp.data(), sp.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (::geteuid() == 0) {
    home.write(".config/agent/roots", "x");
    ASSERT_EQ(::chown((home / ".config/agent/roots").c_str(), 4321, 4321), 0);
  }
  fs::create_directory_symlink(home / ".config", home / "linkedentry");

  Sink sink;
  std::vector<std::string> persist = {"~/.config/agent", "notes", "~/missing/x", "~/linkedentry/agent"};
  auto out = SaveAgentState(home.path(), kUid, persist, sink);
  ASSERT_TRUE(out.ok()) << out.error().text();
  std::int64_t skipped = 4 + (::geteuid() == 0 ? 1 : 0);  // hard link, link, socket, linked entry (+ other owner)
  EXPECT_EQ(*out, (BulkResult{2, 5, skipped}));
  EXPECT_THAT(sink.frames(), ElementsAre(fileRecord(".config/agent/a", 0640, 5), data("alpha"),
                                         fileRecord(".config/agent/sub/empty", 0644, 0), end(2, 5, skipped)));
}

TEST(SaveAgentState, LimitsAreErrorsNotSkipsAndSendAnAbort) {
  TempRoot home;
  fs::create_directories(home / "s");
  {
    std::ofstream(home / "s/big");
  }
  fs::resize_file(home / "s/big", 67108864);  // sparse: exactly the limit is fine
  Sink sink;
  auto out = SaveAgentState(home.path(), kUid, std::vector<std::string>{"~/s"}, sink);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->bytes, 67108864);
  fs::resize_file(home / "s/big", 67108865);
  Sink over;
  out = SaveAgentState(home.path(), kUid, std::vector<std::string>{"~/s"}, over);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "saved agent state beyond a limit: s/big is 67108865 bytes, more than 67108864");
  EXPECT_TRUE(out.error().is(ErrStateLimit()));
  EXPECT_THAT(over.frames(), ElementsAre(BulkFrame(BulkFrame::Abort{})));

  EXPECT_EQ(SaveAgentState("rel", kUid, {}, over).error().text(), "home \"rel\" is not absolute");
  EXPECT_EQ(SaveAgentState(home.path(), -1, {}, over).error().text(), "uid -1 is out of range");
}

// Slower than most (20,001 real files): the limit is exact only when met with real entries.
TEST(SaveAgentState, TwentyThousandFilesAndNotOneMore) {
  TempRoot home;
  fs::create_directories(home / "many");
  for (int i = 0; i < 20000; ++i) {
    UniqueFd fd(::open((home / ("many/" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
  }
  Sink sink;
  auto out = SaveAgentState(home.path(), kUid, std::vector<std::string>{"~/many"}, sink);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->files, 20000);
  home.write("many/one-more", "");
  out = SaveAgentState(home.path(), kUid, std::vector<std::string>{"~/many"}, sink);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "saved agent state beyond a limit: more than 20000 files");
}

TEST(RestoreAgentState, RecreatesFilesForTheUserWithTheirModes) {
  TempRoot home;
  std::vector<std::string> persist = {"~/.config/agent"};
  MemoryStream in(encode({fileRecord(".config/agent/a", 0400, 5), data("al"), data("pha"),
                          fileRecord(".config/agent/sub/x", 0755, 0), fileRecord(".config/agent/b", 0644, 1), data("b"),
                          end(3, 6, 7)}),
                  7);
  uid_t uid = ::geteuid() == 0 ? 1234 : ::geteuid();
  auto out = RestoreAgentState(home.path(), uid, uid, persist, in);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, (BulkResult{3, 6, 7}));
  EXPECT_EQ(slurp(home / ".config/agent/a"), "alpha");
  EXPECT_EQ(statOf(home / ".config/agent/a").st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(home / ".config/agent/sub/x").st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(home / ".config/agent/sub").st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(home / ".config/agent/sub").st_uid, uid);
  EXPECT_EQ(statOf(home / ".config/agent/b").st_uid, uid);
}

TEST(RestoreAgentState, FailuresAreClassedAndTheFileBeingWrittenGoes) {
  struct Case {
    std::string name;
    std::vector<BulkFrame> frames;
    bool work;  // ErrRestoreWork, else ErrStateIncomplete
    std::string want;
  } cases[] = {
      {"cut", {fileRecord("s/a", 0600, 1), data("a"), fileRecord("s/b", 0600, 4), data("bb")}, false,
       "the saved state from the host was incomplete: refused a vsock message (bulk): the stream ended before its end frame"},
      {"abort", {fileRecord("s/a", 0600, 1), data("a"), fileRecord("s/b", 0600, 2), BulkFrame(BulkFrame::Abort{})}, false,
       "the saved state from the host was incomplete: refused a vsock message (bulk): the sender gave up the transfer"},
      {"outside", {fileRecord("s/a", 0600, 1), data("a"), fileRecord("t/b", 0600, 0)}, true,
       "the restore of the saved state failed: refused a vsock message (bulk): a record that is not below a persist entry"},
      {"link", {fileRecord("s/a", 0600, 1), data("a"), fileRecord("s/l/b", 0600, 0)}, true,
       "the restore of the saved state failed: restore \"s/l/b\": l is not a plain folder: "},
  };
  for (const auto& c : cases) {
    TempRoot home;
    TempRoot outside;
    fs::create_directories(home / "s");
    fs::create_directory_symlink(outside.path(), home / "s/l");
    MemoryStream in(encode(c.frames));
    auto out = RestoreAgentState(home.path(), ::geteuid(), ::getegid(), std::vector<std::string>{"~/s"}, in);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_THAT(out.error().text(), ::testing::StartsWith(c.want)) << c.name;
    EXPECT_EQ(out.error().is(ErrRestoreWork()), c.work) << c.name;
    EXPECT_EQ(out.error().is(ErrStateIncomplete()), !c.work) << c.name;
    EXPECT_EQ(slurp(home / "s/a"), "a") << c.name << ": a file restored before the failure stays";
    EXPECT_FALSE(fs::exists(home / "s/b")) << c.name << ": the partial file goes";
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

TEST(AgentStateFile, MadeFromTheKeyOrTokenAndAListedOneWins) {
  EXPECT_FALSE(claudeStateFile({{"PATH", "/bin"}}));
  auto token = claudeStateFile({{"CLAUDE_CODE_OAUTH_TOKEN", ""}});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->path, ".claude.json");
  EXPECT_EQ(token->mode, "0600");
  EXPECT_EQ(asText(token->data),
            "{\n  \"hasCompletedOnboarding\": true,\n  \"customApiKeyResponses\": {\n    \"approved\": [],\n"
            "    \"rejected\": []\n  }\n}\n");
  auto key = claudeStateFile({{"ANTHROPIC_API_KEY", "sk-ant-0123456789abcdefghijKLMNOP"}});
  EXPECT_EQ(asText(key->data),
            "{\n  \"hasCompletedOnboarding\": true,\n  \"customApiKeyResponses\": {\n    \"approved\": [\n"
            "      \"6789abcdefghijKLMNOP\"\n    ],\n    \"rejected\": []\n  }\n}\n");

  ConfigureRun m;
  m.environment = {{"ANTHROPIC_API_KEY", "k"}};
  m.homeFiles = {RunHomeFile{"a", "0600", toBytes("x")}};
  auto files = homeFilesFor(m);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].path, ".claude.json");
  m.homeFiles.push_back(RunHomeFile{".claude.json", "0644", toBytes("{}")});
  files = homeFilesFor(m);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(asText(files[1].data), "{}");
}

}  // namespace
}  // namespace nimbar::guest::run
