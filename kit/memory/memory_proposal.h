// Memory proposals: a run's agent offers a new text for one file of a memory link's notebook and
// the user approves, discards or undoes it. The app checks a request before sending it and the
// daemon checks it again after reading it; rows and the list reply test their rules while they
// are read, so a malformed row fails the whole listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

enum class MemoryProposalStateName { open, approved, discarded };
constexpr auto enumOf(std::type_identity<MemoryProposalStateName>) {
  using enum MemoryProposalStateName;
  return codec::enumeration<MemoryProposalStateName>("MemoryProposalStateName",
                                                     {{open, "open"}, {approved, "approved"}, {discarded, "discarded"}});
}

enum class MemoryProposalDecision { approve, discard, undo };
constexpr auto enumOf(std::type_identity<MemoryProposalDecision>) {
  using enum MemoryProposalDecision;
  return codec::enumeration<MemoryProposalDecision>("MemoryProposalDecision",
                                                    {{approve, "approve"}, {discard, "discard"}, {undo, "undo"}});
}

struct MemoryProposalRow {
  std::string id{};           // an mprop_ id
  std::string linkId{};       // an mlink_ id: the notebook the proposal changes
  std::string runId{};
  std::string projectRoot{};  // the project's id when the project is gone
  std::string agentId{};
  std::string path{};         // a notebook file name
  std::string currentText{};  // the file's text now, cleaned for display; "" without a file
  std::string text{};         // the proposed text, cleaned for display
  std::string textHash{};     // SHA-256 of the stored proposed text, lowercase hex
  std::string baseHash{};     // of the file's text when offered; "" when there was no file
  bool tokenLike = false;     // the proposed text looks like it holds a secret
  std::optional<MemoryProposalStateName> state{};  // an unknown state text reads as none
  std::int64_t createdAt = 0;                      // microseconds since 1970
  bool operator==(const MemoryProposalRow&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryProposalRow>) {
  using R = MemoryProposalRow;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("linkId", &R::linkId),
                          codec::field("runId", &R::runId).defaulted(),
                          codec::field("projectRoot", &R::projectRoot).defaulted(),
                          codec::field("agentId", &R::agentId).defaulted(),
                          codec::field("path", &R::path),
                          codec::field("currentText", &R::currentText).defaulted(),
                          codec::field("text", &R::text).defaulted(),
                          codec::field("textHash", &R::textHash).defaulted(),
                          codec::field("baseHash", &R::baseHash).defaulted(),
                          codec::field("tokenLike", &R::tokenLike).defaulted(),
                          codec::field("state", &R::state),
                          codec::field("createdAt", &R::createdAt).defaulted());
}
// Then the ids' kinds, the notebook file name and both texts' sizes are tested; else "The memory
// proposal is not valid." at "id".
MemoryProposalRow readJSON(std::type_identity<MemoryProposalRow>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const MemoryProposalRow& row, codec::Writer& w);

struct MemoryProposalsRequest {
  std::optional<std::string> linkId{};  // none asks for the proposals of every link
  bool includeDecided = false;          // false lists open proposals only; required in JSON

  // Throws MemoryLimits::notValid() for a present link id that is not an mlink_ id.
  void validate() const;

  bool operator==(const MemoryProposalsRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryProposalsRequest>) {
  using R = MemoryProposalsRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("linkId", &R::linkId),
                          codec::field("includeDecided", &R::includeDecided));
}

struct MemoryProposalsReply {
  std::vector<MemoryProposalRow> proposals{};  // oldest first
  bool operator==(const MemoryProposalsReply&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryProposalsReply>) {
  using R = MemoryProposalsReply;
  return codec::record<R>(codec::kPlainRules, codec::field("proposals", &R::proposals).defaulted());
}
// Then at most 512 rows; else "Too many memory proposals." at "proposals".
MemoryProposalsReply readJSON(std::type_identity<MemoryProposalsReply>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const MemoryProposalsReply& reply, codec::Writer& w);

// The hashes are those of the row the user was shown; every key is required in JSON.
struct DecideMemoryProposalRequest {
  std::string proposalId{};
  MemoryProposalDecision decision = MemoryProposalDecision::approve;
  std::string textHash{};
  std::string baseHash{};
  bool confirmTokenLike = false;  // a token-like text confirmed a second time

  // Throws MemoryLimits::notValid() unless the id is an mprop_ id and each hash holds at most 64
  // bytes.
  void validate() const;

  bool operator==(const DecideMemoryProposalRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<DecideMemoryProposalRequest>) {
  using R = DecideMemoryProposalRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("proposalId", &R::proposalId),
                          codec::field("decision", &R::decision),
                          codec::field("textHash", &R::textHash),
                          codec::field("baseHash", &R::baseHash),
                          codec::field("confirmTokenLike", &R::confirmTokenLike));
}

struct MemoryProposalDone {
  std::optional<MemoryProposalStateName> state{};  // an unknown state text reads as none
  bool operator==(const MemoryProposalDone&) const = default;
};
constexpr auto recordOf(std::type_identity<MemoryProposalDone>) {
  using R = MemoryProposalDone;
  return codec::record<R>(codec::kPlainRules, codec::field("state", &R::state));
}
MemoryProposalDone readJSON(std::type_identity<MemoryProposalDone>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const MemoryProposalDone& done, codec::Writer& w);

}  // namespace nimbar
