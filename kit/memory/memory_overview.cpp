#include "kit/memory/memory_overview.h"

#include <algorithm>

#include "kit/foundation/identifiers.h"
#include "kit/image/custom_image_limits.h"
#include "kit/memory/memory_limits.h"

namespace nimbar {

namespace {

[[noreturn]] void corruptAt(codec::Reader& r, std::string_view key, std::string description) {
  codec::Reader::Step step(r, codec::PathItem::member(key));
  r.dataCorrupted(std::move(description));
}

}  // namespace

MemoryAgentRow readJSON(std::type_identity<MemoryAgentRow>, const codec::Json& j, codec::Reader& r) {
  MemoryAgentRow row = codec::readRecord<MemoryAgentRow>(j, r);
  const bool filesValid =
      MemoryLimits::fits(row.files.size(), MemoryLimits::maxFilesPerRow) &&
      std::all_of(row.files.begin(), row.files.end(),
                  [](const MemoryFileRow& f) { return MemoryLimits::isMemoryPath(f.path) && f.sizeBytes >= 0; });
  if (!filesValid || !MemoryLimits::fits(row.linkIds.size(), MemoryLimits::maxLinks))
    corruptAt(r, "files", "The memory row is not valid.");
  return row;
}

codec::Json writeJSON(const MemoryAgentRow& row, codec::Writer& w) { return codec::writeRecord(row, w); }

void MemoryOverviewRequest::validate() const {
  if (projectRoot) MemoryLimits::checkProjectRoot(*projectRoot);
}

MemoryOverviewReply readJSON(std::type_identity<MemoryOverviewReply>, const codec::Json& j, codec::Reader& r) {
  MemoryOverviewReply reply = codec::readRecord<MemoryOverviewReply>(j, r);
  if (!MemoryLimits::fits(reply.rows.size(), MemoryLimits::maxRows) || !MemoryLimits::checkNotes(reply.notes))
    corruptAt(r, "rows", "Too many memory rows.");
  return reply;
}

codec::Json writeJSON(const MemoryOverviewReply& reply, codec::Writer& w) { return codec::writeRecord(reply, w); }

void ReadMemoryFileRequest::validate() const {
  if (projectRoot) {
    if (!agentId || linkId) throw MemoryLimits::notValid();
    MemoryLimits::checkProjectRoot(*projectRoot);
    try {
      // "*" stands for every agent only in link members; a file belongs to one agent.
      CustomImageLimits::checkAgentId(*agentId);
    } catch (const NimbarError&) {
      throw MemoryLimits::notValid();
    }
    if (!MemoryLimits::isMemoryPath(path)) throw MemoryLimits::notValid();
  } else {
    if (agentId || !linkId) throw MemoryLimits::notValid();
    if (!MemoryLinkID::fromRawValue(*linkId)) throw MemoryLimits::notValid();
    if (!MemoryLimits::isNotebookFileName(path)) throw MemoryLimits::notValid();
  }
}

MemoryFileReply readJSON(std::type_identity<MemoryFileReply>, const codec::Json& j, codec::Reader& r) {
  MemoryFileReply reply = codec::readRecord<MemoryFileReply>(j, r);
  if (!MemoryLimits::fits(reply.text.size(), MemoryLimits::maxTextBytes)) corruptAt(r, "text", "The memory text is too long.");
  return reply;
}

codec::Json writeJSON(const MemoryFileReply& reply, codec::Writer& w) { return codec::writeRecord(reply, w); }

}  // namespace nimbar
