// Memory links (several project-and-agent pairs sharing one notebook; one memory_links row per
// member, the link existing while it has a row) and memory proposals (a run's proposed text of
// one notebook file, open until approved or discarded). Functions of an open connection inside
// the caller's access; the four writers need a write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/identifiers.h"
#include "kit/memory/memory_proposal.h"
#include "kit/run/project.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

using MemoryLinkID = PrefixedID<MemoryLinkIDPrefix>;
using MemoryProposalID = PrefixedID<MemoryProposalIDPrefix>;
using MemoryProposalState = MemoryProposalStateName;

struct MemoryLinkMember {
  static constexpr std::string_view allAgents = "*";
  std::string projectId;
  std::string agentId;  // or "*" for every agent of the project
  bool covers(std::string_view project, std::string_view agent) const {
    return projectId == project && (agentId == allAgents || agentId == agent);
  }
  bool operator==(const MemoryLinkMember&) const = default;
};

struct MemoryLink {
  MemoryLinkID id;
  std::vector<MemoryLinkMember> members;  // by projectId, then agentId, in byte order
  std::int64_t createdAt = 0;             // the smallest of its rows'
  bool crossesProjects() const;
  bool operator==(const MemoryLink&) const = default;
};

struct MemoryProposalRecord {
  MemoryProposalID id;
  MemoryLinkID linkId;
  RunID runId;
  std::string projectId;
  std::string agentId;
  std::string path;
  std::string baseHash;
  std::string text;
  std::string textHash;
  bool tokenLike = false;
  MemoryProposalState state = MemoryProposalState::open;
  std::optional<std::string> previousText;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> decidedAt;
  bool operator==(const MemoryProposalRecord&) const = default;
};

namespace MemoryLinkLimits {
inline constexpr std::int64_t maxMembers = 16;
inline constexpr std::int64_t maxProposalBytes = 65'536;
inline constexpr std::int64_t maxPathLength = 128;
// 4 to 128 bytes of ASCII letters, digits, '.', '_', '-', ending in ".md", not beginning with '.'.
bool isValidPath(std::string_view path) noexcept;
// "*", or 1 to 64 bytes of a-z, 0-9, '-', '_', '.'.
bool isValidAgent(std::string_view agent) noexcept;
}  // namespace MemoryLinkLimits

std::vector<Project> memoryProjects(Connection& c, std::int64_t limit);
// Oldest first (createdAt, then id).
std::vector<MemoryLink> memoryLinks(Connection& c);
std::optional<MemoryLink> memoryLink(Connection& c, const MemoryLinkID& id);
std::vector<MemoryLink> memoryLinks(Connection& c, std::string_view projectId, std::string_view agentId);
// By createdAt, then id; an absent argument does not filter.
std::vector<MemoryProposalRecord> memoryProposals(Connection& c, const std::optional<MemoryLinkID>& linkId,
                                                  std::optional<MemoryProposalState> state);
std::optional<MemoryProposalRecord> memoryProposal(Connection& c, const MemoryProposalID& id);

// Creates or replaces the link's members (inserts before deletes, so its proposals survive) and
// discards the open proposals no new member covers, at `createdAt`.
void setMemoryLink(Connection& c, const MemoryLinkID& id, const std::vector<MemoryLinkMember>& members,
                   std::int64_t createdAt);
// The trigger on memory_links removes the link's proposals with its last row.
void deleteMemoryLink(Connection& c, const MemoryLinkID& id);
// Always stored open, without previous text or decision time.
void insertMemoryProposal(Connection& c, const MemoryProposalRecord& record);
// Compare-and-set: invalidState "The memory proposal <id> is not <from>." when another decision won.
void setMemoryProposalState(Connection& c, const MemoryProposalID& id, MemoryProposalState from,
                            MemoryProposalState to, const std::optional<std::string>& previousText,
                            std::optional<std::int64_t> decidedAt);

}  // namespace nimbar::storage
