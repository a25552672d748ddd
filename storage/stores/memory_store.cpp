#include "storage/stores/memory_store.h"

#include <algorithm>
#include <map>
#include <set>

#include "kit/codec/enum_table.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/memory/memory_limits.h"
#include "storage/rows/project_rows.h"
#include "storage/stores/run_queries.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;

NimbarError damaged(std::string_view column, std::string_view problem) {
  return NimbarError(Code::internal,
                     "A database row is damaged: column " + std::string(column) + " " + std::string(problem) + ".");
}

template <class Id>
Id idColumn(const Row& row, std::string_view column) {
  const std::optional<Id> id = Id::fromRawValue(row.text(column));
  if (!id) throw damaged(column, "is not an id");
  return *id;
}

MemoryProposalRecord readProposal(const Row& row) {
  MemoryProposalRecord r;
  const std::optional<MemoryProposalState> state = enumFrom<MemoryProposalState>(row.text("state"));
  if (!state) throw damaged("state", "is not a state");
  r.state = *state;
  r.tokenLike = row.int64("tokenLike") != 0;
  r.id = idColumn<MemoryProposalID>(row, "id");
  r.linkId = idColumn<MemoryLinkID>(row, "linkId");
  r.runId = idColumn<RunID>(row, "runId");
  r.projectId = row.text("projectId");
  r.agentId = row.text("agentId");
  r.path = row.text("path");
  r.baseHash = row.text("baseHash");
  r.text = row.text("text");
  r.textHash = row.text("textHash");
  r.previousText = row.optionalText("previousText");
  r.createdAt = row.int64("createdAt");
  r.decidedAt = row.optionalInt64("decidedAt");
  return r;
}

bool anyCovers(const std::vector<MemoryLinkMember>& members, std::string_view project, std::string_view agent) {
  return std::any_of(members.begin(), members.end(), [&](const MemoryLinkMember& m) { return m.covers(project, agent); });
}

}  // namespace

bool MemoryLink::crossesProjects() const {
  std::set<std::string_view> projects;
  for (const MemoryLinkMember& m : members) projects.insert(m.projectId);
  return projects.size() > 1;
}

namespace MemoryLinkLimits {
bool isValidPath(std::string_view path) noexcept { return MemoryLimits::isNotebookFileName(path); }
bool isValidAgent(std::string_view agent) noexcept {
  if (agent == MemoryLinkMember::allAgents) return true;
  if (agent.empty() || agent.size() > 64) return false;
  return std::all_of(agent.begin(), agent.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
  });
}
}  // namespace MemoryLinkLimits

std::vector<Project> memoryProjects(Connection& c, std::int64_t limit) {
  return c.query("SELECT * FROM projects ORDER BY path LIMIT ?", limit).all(readProject);
}

std::vector<MemoryLink> memoryLinks(Connection& c) {
  std::map<std::string, MemoryLink> links;
  std::vector<std::string> order;
  c.query("SELECT linkId, projectId, agentId, createdAt FROM memory_links\nORDER BY linkId, projectId, agentId")
      .each([&](const Row& row) {
        const std::optional<MemoryLinkID> id = MemoryLinkID::fromRawValue(row.text("linkId"));
        if (!id) throw damaged("linkId", "is not an id");
        MemoryLinkMember member{row.text("projectId"), row.text("agentId")};
        const std::int64_t createdAt = row.int64("createdAt");
        auto [it, fresh] = links.try_emplace(id->rawValue(), MemoryLink{*id, {}, createdAt});
        if (fresh) order.push_back(id->rawValue());
        it->second.members.push_back(std::move(member));
        it->second.createdAt = std::min(it->second.createdAt, createdAt);
      });
  std::vector<MemoryLink> out;
  out.reserve(order.size());
  for (const std::string& id : order) out.push_back(std::move(links.at(id)));
  std::stable_sort(out.begin(), out.end(), [](const MemoryLink& a, const MemoryLink& b) {
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    return a.id.rawValue() < b.id.rawValue();
  });
  return out;
}

std::optional<MemoryLink> memoryLink(Connection& c, const MemoryLinkID& id) {
  for (MemoryLink& link : memoryLinks(c)) {
    if (link.id == id) return std::move(link);
  }
  return std::nullopt;
}

std::vector<MemoryLink> memoryLinks(Connection& c, std::string_view projectId, std::string_view agentId) {
  std::vector<MemoryLink> out;
  for (MemoryLink& link : memoryLinks(c)) {
    if (anyCovers(link.members, projectId, agentId)) out.push_back(std::move(link));
  }
  return out;
}

std::vector<MemoryProposalRecord> memoryProposals(Connection& c, const std::optional<MemoryLinkID>& linkId,
                                                  std::optional<MemoryProposalState> state) {
  std::optional<std::string> link;
  if (linkId) link = linkId->rawValue();
  std::optional<std::string> stateText;
  if (state) stateText = std::string(enumText(*state));
  return c
      .query(
          "SELECT * FROM memory_proposals\nWHERE (?1 IS NULL OR linkId = ?1) AND (?2 IS NULL OR state = ?2)\n"
          "ORDER BY createdAt, id",
          link, stateText)
      .all(readProposal);
}

std::optional<MemoryProposalRecord> memoryProposal(Connection& c, const MemoryProposalID& id) {
  return c.query("SELECT * FROM memory_proposals WHERE id = ?", id.rawValue()).one(readProposal);
}

void setMemoryLink(Connection& c, const MemoryLinkID& id, const std::vector<MemoryLinkMember>& members,
                   std::int64_t createdAt) {
  if (members.size() < 2 || members.size() > static_cast<std::size_t>(MemoryLinkLimits::maxMembers)) {
    throw NimbarError(Code::configInvalid, "A memory link joins 2 to " + std::to_string(MemoryLinkLimits::maxMembers) +
                                               " pairs of project and agent.");
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (std::find(members.begin() + static_cast<std::ptrdiff_t>(i) + 1, members.end(), members[i]) != members.end()) {
      throw NimbarError(Code::configInvalid, "A memory link names a pair twice.");
    }
  }
  for (const MemoryLinkMember& m : members) {
    if (!MemoryLinkLimits::isValidAgent(m.agentId)) {
      throw NimbarError(Code::configInvalid, "A memory link names an agent id that is not valid.");
    }
    if (!projectWithId(c, m.projectId)) throw NimbarError(Code::notFound, "A memory link names a project that does not exist.");
  }
  const std::optional<MemoryLink> before = memoryLink(c, id);
  const std::int64_t time = before ? before->createdAt : createdAt;
  for (const MemoryLinkMember& m : members) {
    c.execute("INSERT OR IGNORE INTO memory_links (linkId, projectId, agentId, createdAt)\nVALUES (?, ?, ?, ?)",
              id.rawValue(), m.projectId, m.agentId, time);
  }
  // Deletes only after every insert: the link never loses its last row, so its proposals stay.
  if (before) {
    for (const MemoryLinkMember& old : before->members) {
      if (std::find(members.begin(), members.end(), old) != members.end()) continue;
      c.execute("DELETE FROM memory_links WHERE linkId = ? AND projectId = ? AND agentId = ?", id.rawValue(),
                old.projectId, old.agentId);
    }
  }
  for (const MemoryProposalRecord& p : memoryProposals(c, id, MemoryProposalState::open)) {
    if (anyCovers(members, p.projectId, p.agentId)) continue;
    c.execute("UPDATE memory_proposals SET state = 'discarded', decidedAt = ?\nWHERE id = ? AND state = 'open'", createdAt,
              p.id.rawValue());
  }
}

void deleteMemoryLink(Connection& c, const MemoryLinkID& id) {
  if (c.execute("DELETE FROM memory_links WHERE linkId = ?", id.rawValue()) == 0) {
    throw NimbarError(Code::notFound, "The memory link " + id.rawValue() + " does not exist.");
  }
}

void insertMemoryProposal(Connection& c, const MemoryProposalRecord& r) {
  if (!MemoryLinkLimits::isValidPath(r.path)) {
    throw NimbarError(Code::configInvalid, "A memory proposal names a file that is not valid.");
  }
  if (r.text.size() > static_cast<std::size_t>(MemoryLinkLimits::maxProposalBytes)) {
    throw NimbarError(Code::capacity, "A memory proposal is larger than 64 KiB.");
  }
  const std::optional<MemoryLink> link = memoryLink(c, r.linkId);
  if (!link) throw NimbarError(Code::notFound, "The memory link " + r.linkId.rawValue() + " does not exist.");
  const std::optional<Run> owner = run(c, r.runId);
  if (!owner) throw NimbarError(Code::notFound, "The run " + r.runId.rawValue() + " does not exist.");
  if (owner->projectId != r.projectId || owner->agentId != r.agentId ||
      !anyCovers(link->members, owner->projectId, owner->agentId)) {
    throw NimbarError(Code::shareRefused, "The run is not a member of the memory link " + r.linkId.rawValue() + ".");
  }
  c.execute(
      "INSERT INTO memory_proposals (id, linkId, runId, projectId, agentId, path, baseHash,\n"
      "    text, textHash, tokenLike, state, previousText, createdAt, decidedAt)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'open', NULL, ?, NULL)",
      r.id.rawValue(), r.linkId.rawValue(), r.runId.rawValue(), r.projectId, r.agentId, r.path, r.baseHash, r.text,
      r.textHash, r.tokenLike, r.createdAt);
}

void setMemoryProposalState(Connection& c, const MemoryProposalID& id, MemoryProposalState from,
                            MemoryProposalState to, const std::optional<std::string>& previousText,
                            std::optional<std::int64_t> decidedAt) {
  if (!memoryProposal(c, id)) {
    throw NimbarError(Code::notFound, "The memory proposal " + id.rawValue() + " does not exist.");
  }
  const std::int64_t changed =
      c.execute("UPDATE memory_proposals SET state = ?, previousText = ?, decidedAt = ?\nWHERE id = ? AND state = ?",
                enumText(to), previousText, decidedAt, id.rawValue(), enumText(from));
  if (changed != 1) {
    throw NimbarError(Code::invalidState,
                      "The memory proposal " + id.rawValue() + " is not " + std::string(enumText(from)) + ".");
  }
}

}  // namespace nimbar::storage
