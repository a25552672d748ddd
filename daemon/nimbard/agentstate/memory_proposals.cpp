#include "daemon/nimbard/agentstate/memory_proposals.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/foundation/nimbar_error.h"
#include "kit/memory/memory_limits.h"
#include "kit/unicode/unicode.h"
#include "storage/schema/nimbar_database.h"
#include "storage/stores/run_queries.h"

namespace nimbar::agentstate {

namespace {

using storage::MemoryProposalRecord;
using storage::MemoryProposalState;

constexpr std::string_view changedMessage = "The proposal or its notebook changed since it was shown. Look at it again.";

[[noreturn]] void changed() { throw NimbarError(NimbarError::Code::conflict, std::string(changedMessage)); }

// Canonically equivalent texts are equal.
bool sameText(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto na = unicode::toNFC(a);
  const auto nb = unicode::toNFC(b);
  return na && nb && *na == *nb;
}

std::string hashOrEmpty(const std::optional<std::string>& text) { return text ? MemoryText::hash(*text) : std::string(); }

}  // namespace

MemoryProposals::MemoryProposals(asio::any_io_executor executor, storage::NimbarDatabase& database,
                                 MemoryNotebookStore notebooks, Clock now)
    : strand_(asio::make_strand(std::move(executor))),
      database_(database),
      notebooks_(std::move(notebooks)),
      now_(std::move(now)) {}

std::optional<std::string> MemoryProposals::notebookName(std::string_view path) {
  std::string_view last;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t at = path.find('/', from);
    const std::string_view piece = path.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (!piece.empty()) last = piece;
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  if (last.empty() || !MemoryLimits::isNotebookFileName(last)) return std::nullopt;
  return std::string(last);
}

asio::awaitable<MemoryProposals::Offered> MemoryProposals::offer(RunID run, std::vector<AgentStateMemoryFile> files) {
  co_return co_await asio::co_spawn(strand_, offerOnStrand(std::move(run), std::move(files)), asio::use_awaitable);
}

asio::awaitable<MemoryProposalState> MemoryProposals::decide(storage::MemoryProposalID id,
                                                             MemoryProposalDecision decision, std::string textHash,
                                                             std::string baseHash, bool confirmTokenLike) {
  co_return co_await asio::co_spawn(
      strand_, decideOnStrand(std::move(id), decision, std::move(textHash), std::move(baseHash), confirmTokenLike),
      asio::use_awaitable);
}

asio::awaitable<MemoryProposals::Offered> MemoryProposals::offerOnStrand(RunID runId,
                                                                         std::vector<AgentStateMemoryFile> files) {
  const std::optional<Run> found = co_await database_.read([&](storage::Connection& c) { return storage::run(c, runId); });
  if (!found) {
    throw NimbarError(NimbarError::Code::notFound, "The run " + runId.rawValue() + " does not exist.");
  }
  const Run run = *found;
  const std::string projectId = run.projectId;
  const std::string agentId = run.agentId;
  const auto links = co_await database_.read(
      [&](storage::Connection& c) { return storage::memoryLinks(c, projectId, agentId); });

  Offered out;
  for (const auto& file : files) {
    const auto name = notebookName(file.path);
    if (!name) {
      out.notes.emplace_back("A memory file has a name a notebook cannot hold; it is not offered.");
      continue;
    }
    if (file.truncated()) {
      out.notes.push_back("The memory file " + *name + " is larger than 64 KiB; it is not offered.");
      continue;
    }
    const std::string text = MemoryText::clean(file.bytes);
    const std::string textHash = MemoryText::hash(text);
    for (const auto& link : links) {
      const std::optional<std::string> current = notebooks_.read(link.id, *name);
      if (current && sameText(*current, text)) continue;
      const storage::MemoryLinkID linkId = link.id;
      const auto open = co_await database_.read([&](storage::Connection& c) {
        return storage::memoryProposals(c, linkId, MemoryProposalState::open);
      });
      const bool waiting = std::any_of(open.begin(), open.end(), [&](const MemoryProposalRecord& p) {
        return p.path == *name && p.textHash == textHash;
      });
      if (waiting) continue;
      MemoryProposalRecord record;
      record.id = storage::MemoryProposalID(ids_);
      record.linkId = link.id;
      record.runId = runId;
      record.projectId = projectId;
      record.agentId = agentId;
      record.path = *name;
      record.baseHash = hashOrEmpty(current);
      record.text = text;
      record.textHash = textHash;
      record.tokenLike = MemoryText::looksLikeToken(text);
      record.state = MemoryProposalState::open;
      record.createdAt = now_();
      co_await database_.write([&](storage::Connection& c) { storage::insertMemoryProposal(c, record); });
      out.proposals.push_back(std::move(record));
    }
  }
  co_return out;
}

asio::awaitable<void> MemoryProposals::setState(const storage::MemoryProposalID& id, MemoryProposalState from,
                                                 MemoryProposalState to, const std::optional<std::string>& previous,
                                                 std::optional<std::int64_t> decidedAt) {
  co_await database_.write([&](storage::Connection& c) {
    storage::setMemoryProposalState(c, id, from, to, previous, decidedAt);
  });
}

void MemoryProposals::restore(const MemoryProposalRecord& proposal, const std::optional<std::string>& text) const {
  if (text) {
    notebooks_.write(proposal.linkId, proposal.path, *text);
  } else {
    notebooks_.remove(proposal.linkId, proposal.path);
  }
}

asio::awaitable<MemoryProposalState> MemoryProposals::decideOnStrand(storage::MemoryProposalID id,
                                                                     MemoryProposalDecision decision,
                                                                     std::string givenTextHash,
                                                                     std::string givenBaseHash,
                                                                     bool confirmTokenLike) {
  const auto found =
      co_await database_.read([&](storage::Connection& c) { return storage::memoryProposal(c, id); });
  if (!found) {
    throw NimbarError(NimbarError::Code::notFound, "The memory proposal " + id.rawValue() + " does not exist.");
  }
  const MemoryProposalRecord proposal = *found;
  if (decision != MemoryProposalDecision::discard) {
    const storage::MemoryLinkID linkId = proposal.linkId;
    const auto link = co_await database_.read([&](storage::Connection& c) { return storage::memoryLink(c, linkId); });
    const bool member = link && std::any_of(link->members.begin(), link->members.end(), [&](const auto& m) {
                          return m.covers(proposal.projectId, proposal.agentId);
                        });
    if (!member) {
      throw NimbarError(NimbarError::Code::shareRefused,
                        "The proposal's project and agent are no longer in the memory link.");
    }
  }
  // From here to the file's write nothing is awaited, so no other decision of this keeper runs in
  // between.
  const std::optional<std::string> current = notebooks_.read(proposal.linkId, proposal.path);
  const std::string currentHash = hashOrEmpty(current);
  const auto now = now_();
  // Named, not made inside the awaited calls: g++ 12 can destroy such temporaries twice (for the
  // same reason the database bodies capture by reference: the frame outlives each access).
  const std::optional<std::string> noText;

  switch (proposal.state) {
    case MemoryProposalState::open:
      if (decision == MemoryProposalDecision::approve) {
        if (givenTextHash != proposal.textHash || givenBaseHash != proposal.baseHash ||
            MemoryText::hash(proposal.text) != proposal.textHash || currentHash != proposal.baseHash) {
          changed();
        }
        if (proposal.tokenLike && !confirmTokenLike) {
          throw NimbarError(NimbarError::Code::shareRefused,
                            "The proposal looks like it holds a secret. Confirm it a second time.");
        }
        notebooks_.write(proposal.linkId, proposal.path, proposal.text);
        std::exception_ptr moveFailed;
        try {
          co_await setState(id, MemoryProposalState::open, MemoryProposalState::approved, current, now);
        } catch (...) {
          moveFailed = std::current_exception();
        }
        if (moveFailed) {
          // The state did not move, so the file goes back to what the proposal was judged against.
          // The move's error is the one the caller must see; a failed put-back cannot be reported
          // beside it.
          try {
            restore(proposal, current);
          } catch (...) {
          }
          std::rethrow_exception(moveFailed);
        }
        co_return MemoryProposalState::approved;
      }
      if (decision == MemoryProposalDecision::discard) {
        if (givenTextHash != proposal.textHash) changed();
        co_await setState(id, MemoryProposalState::open, MemoryProposalState::discarded, noText, now);
        co_return MemoryProposalState::discarded;
      }
      break;
    case MemoryProposalState::approved:
      if (decision == MemoryProposalDecision::undo) {
        if (currentHash != proposal.textHash) changed();
        restore(proposal, proposal.previousText);
        std::exception_ptr moveFailed;
        try {
          co_await setState(id, MemoryProposalState::approved, MemoryProposalState::open, noText, std::nullopt);
        } catch (...) {
          moveFailed = std::current_exception();
        }
        if (moveFailed) {
          // As above: the move's error is reported, a failed put-back cannot be.
          try {
            notebooks_.write(proposal.linkId, proposal.path, proposal.text);
          } catch (...) {
          }
          std::rethrow_exception(moveFailed);
        }
        co_return MemoryProposalState::open;
      }
      break;
    case MemoryProposalState::discarded:
      if (decision == MemoryProposalDecision::undo) {
        co_await setState(id, MemoryProposalState::discarded, MemoryProposalState::open, noText, std::nullopt);
        co_return MemoryProposalState::open;
      }
      break;
  }
  throw NimbarError(NimbarError::Code::invalidState, "The memory proposal " + id.rawValue() + " is " +
                                                         std::string(enumText(proposal.state)) +
                                                         ", so it cannot be changed that way.");
}

}  // namespace nimbar::agentstate
