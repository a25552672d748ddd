// Memory links: two or more project-agent pairs that share one memory notebook. The app lists the
// links and creates, replaces or removes one; it checks a set request before sending it and the
// daemon checks it again after reading it. Link rows and the list reply test their limits while
// they are read. Texts compare by canonical equivalence, in equality as in the request checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/memory/memory_overview.h"

namespace nimbar {

struct MemoryLinkMemberRow {
  // The agent id that stands for every agent of the member's project.
  static constexpr std::string_view allAgents = "*";

  std::string projectRoot{};
  std::string agentId{};

  bool operator==(const MemoryLinkMemberRow& other) const;
};
constexpr auto recordOf(std::type_identity<MemoryLinkMemberRow>) {
  using R = MemoryLinkMemberRow;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("projectRoot", &R::projectRoot),
                          codec::field("agentId", &R::agentId));
}

// One link as the daemon reports it.
struct MemoryLinkRow {
  std::string id{};
  std::vector<MemoryLinkMemberRow> members{};
  std::vector<MemoryFileRow> notebook{};  // the shared notebook's files
  std::int64_t createdAt = 0;             // microseconds since 1970
  bool operator==(const MemoryLinkRow&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryLinkRow>) {
  using R = MemoryLinkRow;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("members", &R::members).defaulted(),
                          codec::field("notebook", &R::notebook).defaulted(),
                          codec::field("createdAt", &R::createdAt).defaulted());
}
// Then a link id, at most 16 members and at most 256 notebook files with notebook file names;
// else "The memory link is not valid." at "id". Member counts below two and repeats still read.
MemoryLinkRow readJSON(std::type_identity<MemoryLinkRow>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const MemoryLinkRow& row, codec::Writer& w);

// No fields: written as {}, read from any JSON value.
struct MemoryLinksRequest {
  void validate() const {}
  bool operator==(const MemoryLinksRequest&) const = default;
};
MemoryLinksRequest readJSON(std::type_identity<MemoryLinksRequest>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const MemoryLinksRequest& request, codec::Writer& w);

struct MemoryLinksReply {
  std::vector<MemoryLinkRow> links{};
  bool operator==(const MemoryLinksReply&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryLinksReply>) {
  using R = MemoryLinksReply;
  return codec::record<R>(codec::kPlainRules, codec::field("links", &R::links).defaulted());
}
// Then at most 256 links; else "Too many memory links." at "links".
MemoryLinksReply readJSON(std::type_identity<MemoryLinksReply>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const MemoryLinksReply& reply, codec::Writer& w);

// No link id asks for a new link; with one, the members replace the link's, and no members
// remove it.
struct SetMemoryLinkRequest {
  std::optional<std::string> linkId{};
  std::vector<MemoryLinkMemberRow> members{};
  std::vector<std::string> confirmedProjects{};  // project roots whose sharing the user confirmed

  // Throws MemoryLimits::notValid() for a malformed request, and shareRefused when a link between
  // projects does not name exactly its projects as confirmed.
  void validate() const;

  bool operator==(const SetMemoryLinkRequest& other) const;
};
constexpr auto recordOf(std::type_identity<SetMemoryLinkRequest>) {
  using R = SetMemoryLinkRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("linkId", &R::linkId),
                          codec::field("members", &R::members),
                          codec::field("confirmedProjects", &R::confirmedProjects));
}

// The link created or replaced; absent after a removal.
struct MemoryLinkDone {
  std::optional<std::string> linkId{};
  bool operator==(const MemoryLinkDone&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryLinkDone>) {
  using R = MemoryLinkDone;
  return codec::record<R>(codec::kPlainRules, codec::field("linkId", &R::linkId));
}

}  // namespace nimbar

namespace nimbar {
// Consistent with the canonical equality of members and project roots; the record hash uses these.
std::size_t ownHash(const MemoryLinkMemberRow& member);
std::size_t ownHash(const SetMemoryLinkRequest& request);
}  // namespace nimbar

template <>
struct std::hash<nimbar::MemoryLinkMemberRow> {
  std::size_t operator()(const nimbar::MemoryLinkMemberRow& member) const { return nimbar::ownHash(member); }
};
template <>
struct std::hash<nimbar::SetMemoryLinkRequest> {
  std::size_t operator()(const nimbar::SetMemoryLinkRequest& request) const { return nimbar::ownHash(request); }
};
