#include <gtest/gtest.h>

#include <string>

#include "kit/memory/memory_overview.h"
#include "kit/memory/tests/memory_test_support.h"

namespace nimbar::test {
namespace {

TEST(MemoryOverviewRequest, ReadsAndValidates) {
  EXPECT_EQ(decodeJSON<MemoryOverviewRequest>("{}"), MemoryOverviewRequest{});
  EXPECT_EQ(decodeJSON<MemoryOverviewRequest>(R"({"projectRoot":null})"), MemoryOverviewRequest{});
  EXPECT_EQ(encodeJSON(MemoryOverviewRequest{}), "{}");
  EXPECT_EQ(refusal([] { MemoryOverviewRequest{}.validate(); }), "");
  EXPECT_EQ(refusal([] { MemoryOverviewRequest{.projectRoot = "/p"}.validate(); }), "");
  EXPECT_EQ(refusal([] { MemoryOverviewRequest{.projectRoot = "p"}.validate(); }), kNotValid);
}

TEST(ReadMemoryFileRequest, ValidateTable) {
  using R = ReadMemoryFileRequest;
  const struct {
    const char* name;
    R request;
    bool ok;
  } cases[] = {
      {"agent file", R::agentFile("/p", "claude-code", "memory/notes.md"), true},
      {"agent file, all three ids", {.projectRoot = "/p", .agentId = "a", .linkId = kLinkId, .path = "m.md"}, false},
      {"agent file without agent", {.projectRoot = "/p", .path = "m.md"}, false},
      {"agent file, agent *", R::agentFile("/p", "*", "memory/a.md"), false},
      {"agent file, agent Claude", R::agentFile("/p", "Claude", "memory/a.md"), false},
      {"agent file, relative root", R::agentFile("p", "claude-code", "memory/a.md"), false},
      {"agent file, absolute path", R::agentFile("/p", "claude-code", "/abs.md"), false},
      {"agent file, dot-dot path", R::agentFile("/p", "claude-code", "a/../b"), false},
      {"agent file, empty path", R::agentFile("/p", "claude-code", ""), false},
      {"no ids", {.path = "notes.md"}, false},
      {"notebook file", R::notebookFile(kLinkId, "notes.md"), true},
      {"notebook file, lower-case ULID", R::notebookFile("mlink_01arz3ndektsv4rrffq69g5fav", "notes.md"), true},
      {"notebook file, memory path", R::notebookFile(kLinkId, "memory/a.md"), false},
      {"notebook file, image id", R::notebookFile("img_" + std::string(kULID), "notes.md"), false},
      {"notebook file, malformed ULID", R::notebookFile("mlink_" + std::string(26, 'U'), "notes.md"), false},
      {"notebook file with agent", {.agentId = "a", .linkId = kLinkId, .path = "notes.md"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { c.request.validate(); }), c.ok ? "" : kNotValid) << c.name;
}

TEST(ReadMemoryFileRequest, WireForm) {
  const auto notebook = ReadMemoryFileRequest::notebookFile(kLinkId, "notes.md");
  EXPECT_EQ(encodeJSON(notebook), R"({"linkId":")" + kLinkId + R"(","path":"notes.md"})");
  EXPECT_EQ(decodeJSON<ReadMemoryFileRequest>(encodeJSON(notebook)), notebook);
  const auto agent = ReadMemoryFileRequest::agentFile("/p", "codex", "a.md");
  EXPECT_EQ(decodeJSON<ReadMemoryFileRequest>(encodeJSON(agent)), agent);
  EXPECT_NE(decodeFailure<ReadMemoryFileRequest>(R"({"linkId":"x"})"), "");
}

TEST(MemoryAgentRow, DefaultsAndWrittenKeys) {
  const auto row = decodeJSON<MemoryAgentRow>(R"({"projectRoot":"/p","agentId":"a","projectName":null})");
  EXPECT_EQ(row, (MemoryAgentRow{.projectRoot = "/p", .agentId = "a"}));
  EXPECT_EQ(encodeJSON(row), R"({"agentId":"a","files":[],"linkIds":[],"projectName":"","projectRoot":"/p"})");
  const MemoryAgentRow full{.projectRoot = "/p", .projectName = "P", .agentId = "a",
                            .files = {{.path = "memory/a.md", .sizeBytes = 12}}, .savedAt = -3, .linkIds = {kLinkId}};
  EXPECT_EQ(decodeJSON<MemoryAgentRow>(encodeJSON(full)), full);
}

TEST(MemoryAgentRow, ReadTable) {
  const std::string file = R"({"path":"memory/a.md","sizeBytes":1})";
  const std::string head = R"({"projectRoot":"/p","agentId":"a",)";
  const std::string invalid = "files: The memory row is not valid.";
  const struct {
    const char* name;
    std::string json;
    std::string failure;
  } cases[] = {
      {"256 files", head + R"("files":)" + repeated(file, 256) + "}", ""},
      {"257 files", head + R"("files":)" + repeated(file, 257) + "}", invalid},
      {"absolute file path", head + R"("files":[{"path":"/a.md","sizeBytes":1}]})", invalid},
      {"negative size", head + R"("files":[{"path":"a.md","sizeBytes":-1}]})", invalid},
      {"256 link ids", head + R"("linkIds":)" + repeated(R"("x")", 256) + "}", ""},
      {"257 link ids", head + R"("linkIds":)" + repeated(R"("x")", 257) + "}", invalid},
      {"savedAt 1.5", head + R"("savedAt":1.5})", "savedAt"},
      {"size as text", head + R"("files":[{"path":"a.md","sizeBytes":"1"}]})", "sizeBytes"},
      {"without agentId", R"({"projectRoot":"/p"})", "agentId"},
  };
  for (const auto& c : cases) expectFailure(decodeFailure<MemoryAgentRow>(c.json), c.failure, c.name);
}

TEST(MemoryOverviewReply, ReadTable) {
  const std::string row = R"({"projectRoot":"/p","agentId":"a"})";
  const std::string note512 = "\"" + std::string(512, 'n') + "\"";
  const std::string tooMany = "rows: Too many memory rows.";
  const struct {
    const char* name;
    std::string json;
    std::string failure;
  } cases[] = {
      {"512 rows, 64 long notes", R"({"rows":)" + repeated(row, 512) + R"(,"notes":)" + repeated(note512, 64) + "}", ""},
      {"513 rows", R"({"rows":)" + repeated(row, 513) + "}", tooMany},
      {"65 notes", R"({"notes":)" + repeated(R"("n")", 65) + "}", tooMany},
      {"513-byte note", R"({"notes":[")" + std::string(513, 'n') + R"("]})", tooMany},
      {"bad row", R"({"rows":[{"projectRoot":"/p","agentId":"a","files":[{"path":"","sizeBytes":0}]}]})",
       "rows/0/files: The memory row is not valid."},
      {"empty", "{}", ""},
  };
  for (const auto& c : cases) expectFailure(decodeFailure<MemoryOverviewReply>(c.json), c.failure, c.name);
  EXPECT_EQ(encodeJSON(MemoryOverviewReply{}), R"({"notes":[],"rows":[]})");
}

TEST(MemoryFileReply, TextLimitAndDefaults) {
  EXPECT_EQ(decodeJSON<MemoryFileReply>("{}"), MemoryFileReply{});
  EXPECT_EQ(encodeJSON(MemoryFileReply{}), R"({"sizeBytes":0,"text":"","truncated":false})");
  const std::string full(65536, 't');
  EXPECT_EQ(decodeFailure<MemoryFileReply>(R"({"text":")" + full + R"("})"), "");
  expectFailure(decodeFailure<MemoryFileReply>(R"({"text":")" + full + R"(t"})"), "text: The memory text is too long.",
                "65537 bytes");
  const MemoryFileReply reply{.text = "hello", .sizeBytes = 900000, .truncated = true};
  EXPECT_EQ(decodeJSON<MemoryFileReply>(encodeJSON(reply)), reply);
}

}  // namespace
}  // namespace nimbar::test
