// The memory overview (each project's agents with their memory files and links) and the reading
// of one memory file, either inside an agent's saved state or in a link's shared notebook. The
// app checks a request before sending it and the daemon checks it again after reading it; reply
// records test their limits while they are read, so an oversized reply never reaches a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

// A memory file path in an overview row; a notebook file name in a link's notebook list. The row
// checks nothing itself: the record holding it does.
struct MemoryFileRow {
  std::string path{};
  std::int64_t sizeBytes = 0;
  bool operator==(const MemoryFileRow&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryFileRow>) {
  using R = MemoryFileRow;
  return codec::record<R>(codec::kPlainRules, codec::field("path", &R::path), codec::field("sizeBytes", &R::sizeBytes));
}

// The memory of one agent in one project.
struct MemoryAgentRow {
  std::string projectRoot{};
  std::string projectName{};  // cleaned of control characters by the daemon
  std::string agentId{};
  std::vector<MemoryFileRow> files{};
  std::optional<std::int64_t> savedAt{};  // microseconds since 1970; absent without saved state
  std::vector<std::string> linkIds{};     // the memory links holding this project and agent
  bool operator==(const MemoryAgentRow&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryAgentRow>) {
  using R = MemoryAgentRow;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("projectRoot", &R::projectRoot),
                          codec::field("projectName", &R::projectName).defaulted(),
                          codec::field("agentId", &R::agentId),
                          codec::field("files", &R::files).defaulted(),
                          codec::field("savedAt", &R::savedAt),
                          codec::field("linkIds", &R::linkIds).defaulted());
}
// Then at most 256 files, each with a memory file path and a size of 0 or more, and at most 256
// link ids; else "The memory row is not valid." at "files".
MemoryAgentRow readJSON(std::type_identity<MemoryAgentRow>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const MemoryAgentRow& row, codec::Writer& w);

struct MemoryOverviewRequest {
  std::optional<std::string> projectRoot{};  // absent asks for every project

  // Throws MemoryLimits::notValid().
  void validate() const;

  bool operator==(const MemoryOverviewRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryOverviewRequest>) {
  using R = MemoryOverviewRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("projectRoot", &R::projectRoot));
}

struct MemoryOverviewReply {
  std::vector<MemoryAgentRow> rows{};
  std::vector<std::string> notes{};  // what the overview left out or could not read
  bool operator==(const MemoryOverviewReply&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryOverviewReply>) {
  using R = MemoryOverviewReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("rows", &R::rows).defaulted(),
                          codec::field("notes", &R::notes).defaulted());
}
// Then at most 512 rows and notes within the note limits; else "Too many memory rows." at "rows".
MemoryOverviewReply readJSON(std::type_identity<MemoryOverviewReply>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const MemoryOverviewReply& reply, codec::Writer& w);

// Either an agent memory file (project root, agent id and memory file path) or a notebook file
// (link id and notebook file name).
struct ReadMemoryFileRequest {
  std::optional<std::string> projectRoot{};
  std::optional<std::string> agentId{};
  std::optional<std::string> linkId{};
  std::string path{};

  static ReadMemoryFileRequest agentFile(std::string projectRoot, std::string agentId, std::string path) {
    return {.projectRoot = std::move(projectRoot), .agentId = std::move(agentId), .path = std::move(path)};
  }
  static ReadMemoryFileRequest notebookFile(std::string linkId, std::string path) {
    return {.linkId = std::move(linkId), .path = std::move(path)};
  }

  // Throws MemoryLimits::notValid() unless the fields form one of the two kinds and pass its rules.
  void validate() const;

  bool operator==(const ReadMemoryFileRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<ReadMemoryFileRequest>) {
  using R = ReadMemoryFileRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("projectRoot", &R::projectRoot),
                          codec::field("agentId", &R::agentId),
                          codec::field("linkId", &R::linkId),
                          codec::field("path", &R::path));
}

struct MemoryFileReply {
  std::string text{};          // cleaned of escape sequences and control characters
  std::int64_t sizeBytes = 0;  // as saved; for a notebook file, the cleaned text's length
  bool truncated = false;      // cut at the daemon's reading limit
  bool operator==(const MemoryFileReply&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryFileReply>) {
  using R = MemoryFileReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("text", &R::text).defaulted(),
                          codec::field("sizeBytes", &R::sizeBytes).defaulted(),
                          codec::field("truncated", &R::truncated).defaulted());
}
// Then a text of at most 65,536 bytes; else "The memory text is too long." at "text".
MemoryFileReply readJSON(std::type_identity<MemoryFileReply>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const MemoryFileReply& reply, codec::Writer& w);

}  // namespace nimbar
