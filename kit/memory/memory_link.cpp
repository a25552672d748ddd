#include "kit/memory/memory_link.h"

#include <algorithm>
#include <set>
#include <utility>

#include "kit/foundation/identifiers.h"
#include "kit/memory/memory_limits.h"
#include "kit/unicode/unicode.h"

namespace nimbar {

namespace {

// The composed form under which canonically equivalent texts meet; text that is not UTF-8 stays
// as it is, so it only meets identical bytes.
std::string composed(const std::string& text) { return unicode::toNFC(text).value_or(text); }

[[noreturn]] void corruptAt(codec::Reader& r, std::string_view key, std::string description) {
  codec::Reader::Step step(r, codec::PathItem::member(key));
  r.dataCorrupted(std::move(description));
}

}  // namespace

bool MemoryLinkMemberRow::operator==(const MemoryLinkMemberRow& other) const {
  return unicode::canonicallyEqual(projectRoot, other.projectRoot) && unicode::canonicallyEqual(agentId, other.agentId);
}

bool SetMemoryLinkRequest::operator==(const SetMemoryLinkRequest& other) const {
  return linkId == other.linkId && members == other.members &&
         std::equal(confirmedProjects.begin(), confirmedProjects.end(), other.confirmedProjects.begin(),
                    other.confirmedProjects.end(),
                    [](const std::string& a, const std::string& b) { return unicode::canonicallyEqual(a, b); });
}

MemoryLinkRow readJSON(std::type_identity<MemoryLinkRow>, const codec::Json& j, codec::Reader& r) {
  MemoryLinkRow row = codec::readRecord<MemoryLinkRow>(j, r);
  const bool valid = MemoryLinkID::fromRawValue(row.id) && MemoryLimits::fits(row.members.size(), MemoryLimits::maxMembers) &&
                     MemoryLimits::fits(row.notebook.size(), MemoryLimits::maxFilesPerRow) &&
                     std::all_of(row.notebook.begin(), row.notebook.end(),
                                 [](const MemoryFileRow& f) { return MemoryLimits::isNotebookFileName(f.path); });
  if (!valid) corruptAt(r, "id", "The memory link is not valid.");
  return row;
}

codec::Json writeJSON(const MemoryLinkRow& row, codec::Writer& w) { return codec::writeRecord(row, w); }

MemoryLinksRequest readJSON(std::type_identity<MemoryLinksRequest>, const codec::Json&, codec::Reader&) { return {}; }

codec::Json writeJSON(const MemoryLinksRequest&, codec::Writer&) { return codec::Json::object(); }

MemoryLinksReply readJSON(std::type_identity<MemoryLinksReply>, const codec::Json& j, codec::Reader& r) {
  MemoryLinksReply reply = codec::readRecord<MemoryLinksReply>(j, r);
  if (!MemoryLimits::fits(reply.links.size(), MemoryLimits::maxLinks)) corruptAt(r, "links", "Too many memory links.");
  return reply;
}

codec::Json writeJSON(const MemoryLinksReply& reply, codec::Writer& w) { return codec::writeRecord(reply, w); }

void SetMemoryLinkRequest::validate() const {
  const auto refuse = [] { throw MemoryLimits::notValid(); };
  if (linkId && !MemoryLinkID::fromRawValue(*linkId)) refuse();
  if (members.empty() && !linkId) refuse();
  if (members.size() == 1 || !MemoryLimits::fits(members.size(), MemoryLimits::maxMembers)) refuse();
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& m : members)
    if (!seen.emplace(composed(m.projectRoot), composed(m.agentId)).second) refuse();
  if (!std::all_of(members.begin(), members.end(), [](const auto& m) { return MemoryLimits::isMemberAgent(m.agentId); }))
    refuse();
  if (!MemoryLimits::fits(confirmedProjects.size(), MemoryLimits::maxMembers)) refuse();
  for (const auto& m : members) MemoryLimits::checkProjectRoot(m.projectRoot);

  std::set<std::string> projects;
  for (const auto& m : members) projects.insert(composed(m.projectRoot));
  if (projects.size() <= 1) return;
  std::set<std::string> confirmed;
  for (const auto& p : confirmedProjects) confirmed.insert(composed(p));
  if (confirmed != projects)
    throw NimbarError(NimbarError::Code::shareRefused,
                      "A link between projects shares memory between them. Confirm every project it names.");
}

}  // namespace nimbar

std::size_t nimbar::ownHash(const MemoryLinkMemberRow& member) {
  return codec::hashMix(std::hash<std::string>{}(composed(member.projectRoot)),
                        std::hash<std::string>{}(composed(member.agentId)));
}

std::size_t nimbar::ownHash(const SetMemoryLinkRequest& request) {
  std::size_t h = codec::hashOf(request.linkId);
  h = codec::hashMix(h, codec::hashOf(request.members));
  for (const auto& root : request.confirmedProjects) h = codec::hashMix(h, std::hash<std::string>{}(composed(root)));
  return h;
}
