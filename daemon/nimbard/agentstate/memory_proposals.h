// The proposal keeper: turns the memory files an agent wrote in a run into proposals to change the
// shared notebooks of its memory links, and carries out the user's decision on each. Nothing
// reaches a notebook until the user approves, and an approval can be undone.
//
// An actor on its own strand: calls run one at a time between suspension points, which are the
// database calls. The notebook file is read, compared and written synchronously on the strand, so
// nothing else the keeper does runs between reading a file and writing it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/agentstate/agent_state_memory.h"
#include "daemon/nimbard/agentstate/memory_notebook_store.h"
#include "kit/foundation/identifiers.h"
#include "kit/memory/memory_proposal.h"
#include "storage/stores/memory_store.h"

namespace nimbar::storage {
class NimbarDatabase;
}

namespace nimbar::agentstate {

class MemoryProposals {
 public:
  // Microseconds since 1970; stamps createdAt and decidedAt.
  using Clock = std::function<std::int64_t()>;

  struct Offered {
    std::vector<storage::MemoryProposalRecord> proposals;  // in the order made
    std::vector<std::string> notes;                        // files not offered, in file order
  };

  // The database must outlive the keeper.
  MemoryProposals(asio::any_io_executor executor, storage::NimbarDatabase& database, MemoryNotebookStore notebooks,
                  Clock now);

  // Throws NimbarError notFound "The run <id> does not exist."; the stores' and the notebook
  // store's failures pass through. Proposals inserted before a failure stay.
  asio::awaitable<Offered> offer(RunID run, std::vector<AgentStateMemoryFile> files);
  // The proposal's new state. Throws notFound, shareRefused, conflict or invalidState (see the
  // messages in the source); a failed decision leaves state and notebook file as they were.
  asio::awaitable<storage::MemoryProposalState> decide(storage::MemoryProposalID id, MemoryProposalDecision decision,
                                                       std::string textHash, std::string baseHash,
                                                       bool confirmTokenLike);

  // The last non-empty "/" piece of the path when it is a valid notebook file name.
  static std::optional<std::string> notebookName(std::string_view path);

 private:
  asio::awaitable<Offered> offerOnStrand(RunID run, std::vector<AgentStateMemoryFile> files);
  asio::awaitable<storage::MemoryProposalState> decideOnStrand(storage::MemoryProposalID id,
                                                               MemoryProposalDecision decision, std::string textHash,
                                                               std::string baseHash, bool confirmTokenLike);
  asio::awaitable<void> setState(const storage::MemoryProposalID& id, storage::MemoryProposalState from,
                                 storage::MemoryProposalState to, const std::optional<std::string>& previous,
                                 std::optional<std::int64_t> decidedAt);
  // Sets the notebook file to the text, or removes it for none.
  void restore(const storage::MemoryProposalRecord& proposal, const std::optional<std::string>& text) const;

  asio::strand<asio::any_io_executor> strand_;
  storage::NimbarDatabase& database_;
  MemoryNotebookStore notebooks_;
  Clock now_;
  ULIDGenerator ids_;
};

}  // namespace nimbar::agentstate
