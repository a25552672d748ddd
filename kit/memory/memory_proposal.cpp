#include "kit/memory/memory_proposal.h"

#include "kit/foundation/identifiers.h"
#include "kit/memory/memory_limits.h"

namespace nimbar {

namespace {

// Proposal states may grow: a state text this side does not know reads as none. A value that is
// not a text is still refused by the reader.
codec::Json withKnownState(const codec::Json& j) {
  codec::Json copy = j;
  const auto it = copy.find("state");
  if (it != copy.end() && it->is_string() && !enumFrom<MemoryProposalStateName>(it->get_ref<const std::string&>()))
    copy.erase(it);
  return copy;
}

constexpr std::int64_t kMaxHashBytes = 64;

}  // namespace

MemoryProposalRow readJSON(std::type_identity<MemoryProposalRow>, const codec::Json& j, codec::Reader& r) {
  if (!j.is_object()) r.typeMismatch("Dictionary<String, Any>", j);
  MemoryProposalRow row = codec::readRecord<MemoryProposalRow>(withKnownState(j), r);
  const bool valid = MemoryProposalID::fromRawValue(row.id) && MemoryLinkID::fromRawValue(row.linkId) &&
                     MemoryLimits::isNotebookFileName(row.path) &&
                     MemoryLimits::fits(row.text.size(), MemoryLimits::maxTextBytes) &&
                     MemoryLimits::fits(row.currentText.size(), MemoryLimits::maxTextBytes);
  if (!valid) {
    codec::Reader::Step step(r, codec::PathItem::member("id"));
    r.dataCorrupted("The memory proposal is not valid.");
  }
  return row;
}

codec::Json writeJSON(const MemoryProposalRow& row, codec::Writer& w) { return codec::writeRecord(row, w); }

void MemoryProposalsRequest::validate() const {
  if (linkId && !MemoryLinkID::fromRawValue(*linkId)) throw MemoryLimits::notValid();
}

MemoryProposalsReply readJSON(std::type_identity<MemoryProposalsReply>, const codec::Json& j, codec::Reader& r) {
  MemoryProposalsReply reply = codec::readRecord<MemoryProposalsReply>(j, r);
  if (!MemoryLimits::fits(reply.proposals.size(), MemoryLimits::maxProposals)) {
    codec::Reader::Step step(r, codec::PathItem::member("proposals"));
    r.dataCorrupted("Too many memory proposals.");
  }
  return reply;
}

codec::Json writeJSON(const MemoryProposalsReply& reply, codec::Writer& w) { return codec::writeRecord(reply, w); }

void DecideMemoryProposalRequest::validate() const {
  if (!MemoryProposalID::fromRawValue(proposalId) || !MemoryLimits::fits(textHash.size(), kMaxHashBytes) ||
      !MemoryLimits::fits(baseHash.size(), kMaxHashBytes))
    throw MemoryLimits::notValid();
}

MemoryProposalDone readJSON(std::type_identity<MemoryProposalDone>, const codec::Json& j, codec::Reader& r) {
  if (!j.is_object()) r.typeMismatch("Dictionary<String, Any>", j);
  return codec::readRecord<MemoryProposalDone>(withKnownState(j), r);
}

codec::Json writeJSON(const MemoryProposalDone& done, codec::Writer& w) { return codec::writeRecord(done, w); }

}  // namespace nimbar
