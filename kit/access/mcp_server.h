// The MCP servers of the host as the app lists them, and the way each server's name reaches a run
// (off, copied into the VM, or connected through the gateway). The app checks a request before it
// sends it and the daemon checks it again after reading it, with the same one error. Rows and
// replies are read strictly by hand, so an oversized or malformed listing never reaches a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/vocab/project_setting_limits.h"

namespace nimbar {

// The file an entry was found in.
enum class McpServerSource { project, claudeUser, codexUser };
constexpr auto enumOf(std::type_identity<McpServerSource>) {
  using enum McpServerSource;
  return codec::enumeration<McpServerSource>("McpServerSource",
                                             {{project, "project"}, {claudeUser, "claude-user"}, {codexUser, "codex-user"}});
}

enum class McpTransport { stdio, http, sse };
constexpr auto enumOf(std::type_identity<McpTransport>) {
  using enum McpTransport;
  return codec::enumeration<McpTransport>("McpTransport", {{stdio, "stdio"}, {http, "http"}, {sse, "sse"}});
}

// Also the values of `way` under `mcp.servers` in the settings files.
enum class McpWay { off, copy, connect };
constexpr auto enumOf(std::type_identity<McpWay>) {
  using enum McpWay;
  return codec::enumeration<McpWay>("McpWay", {{off, "off"}, {copy, "copy"}, {connect, "connect"}});
}

namespace McpLimits {

inline constexpr std::int64_t maxRows =
    ProjectSettingLimits::maxMcpServers * static_cast<std::int64_t>(enumCases<McpServerSource>().size());
inline constexpr std::int64_t maxHosts = ProjectSettingLimits::maxMcpServers;
inline constexpr std::int64_t maxNotes = maxRows + 8;
inline constexpr std::int64_t maxNoteBytes = 512;

// invalidState "The MCP request is not valid.": the one error of every request check.
const NimbarError& notValid();

// Passes an absent root; a present one must be an absolute path of at most 1024 bytes without a
// NUL byte. Throws notValid(), never the image records' own message.
void checkProjectRoot(const std::optional<std::string>& projectRoot);

}  // namespace McpLimits

struct McpServerRow {
  std::string name{};
  McpServerSource source = McpServerSource::project;
  std::optional<McpTransport> transport{};  // none when the entry's type is none of the three
  std::optional<McpWay> way{};
  std::vector<std::string> hosts{};
  bool hasSecret = false;  // the entry carries environment or header values

  // "<source>/<name>": rows of different sources may share a name.
  std::string id() const;

  bool operator==(const McpServerRow&) const = default;
};
constexpr auto recordOf(std::type_identity<McpServerRow>) {
  using R = McpServerRow;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("name", &R::name),
                          codec::field("source", &R::source),
                          codec::field("transport", &R::transport),
                          codec::field("way", &R::way),
                          codec::field("hosts", &R::hosts).defaulted(),
                          codec::field("hasSecret", &R::hasSecret).defaulted());
}
// An unknown transport or way text reads as none; a value of another kind fails. Then the name,
// the host count and every host's form are tested ("The MCP server row is not valid." at "name").
McpServerRow readJSON(std::type_identity<McpServerRow>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const McpServerRow& row, codec::Writer& w);

struct McpServersRequest {
  std::optional<std::string> projectRoot{};  // absent: the host's user configurations only

  void validate() const;

  bool operator==(const McpServersRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<McpServersRequest>) {
  using R = McpServersRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("projectRoot", &R::projectRoot));
}

struct McpServersReply {
  std::vector<McpServerRow> servers{};
  std::vector<std::string> notes{};  // short sentences for the user about the listing
  bool operator==(const McpServersReply&) const = default;
};
constexpr auto recordOf(std::type_identity<McpServersReply>) {
  using R = McpServersReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("servers", &R::servers).defaulted(),
                          codec::field("notes", &R::notes).defaulted());
}
// After the rows, the row count, the note count and every note's size are tested ("Too many MCP
// server rows." at "servers" for all three).
McpServersReply readJSON(std::type_identity<McpServersReply>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const McpServersReply& reply, codec::Writer& w);

// Sets the way of a server name in the project's settings file, or the global one without a
// project root; it applies to the servers of that name from every source.
struct SetMcpServerWayRequest {
  std::string name{};
  McpWay way = McpWay::off;
  std::optional<std::string> projectRoot{};

  void validate() const;

  bool operator==(const SetMcpServerWayRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<SetMcpServerWayRequest>) {
  using R = SetMcpServerWayRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("name", &R::name),
                          codec::field("way", &R::way),
                          codec::field("projectRoot", &R::projectRoot));
}

// Success of setting a way: written as {}, read from any JSON value.
struct McpServerWayDone {
  bool operator==(const McpServerWayDone&) const = default;
};
McpServerWayDone readJSON(std::type_identity<McpServerWayDone>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const McpServerWayDone& done, codec::Writer& w);

}  // namespace nimbar
