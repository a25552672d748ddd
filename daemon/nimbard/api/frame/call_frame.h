// The call frame: each call runs as its own task on the API's shared pool, is timed on the
// continuous clock, writes one outcome line on the "api" logger and is answered exactly once
// through the reply envelope. Also the connection-end watchers of one connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/foundation/nimbar_log.h"
#include "kit/xpc/nimbar_daemon_protocol.h"

namespace nimbar::daemon {

// The logger every API object writes to.
const log::Logger& apiLogger();

// Runs `work` as a task on the shared pool of call tasks and returns at once.
void runTask(std::function<void()> work);

// Answers a value's encoding, or throws the envelope's encoding error.
using Encoder = std::function<XPCData()>;

// The frame with the value step erased: `operation` returns the encoder of its value. Anything
// thrown that is not a NimbarError is answered `internal`.
void respondErased(XPCReply reply, std::string callName, std::function<Encoder()> operation);

// `function` is the handler's name ("listRuns(filter:reply:)"); the log names the call by the
// text before its "(".
template <class Operation>
void respond(XPCReply reply, std::string_view function, Operation operation) {
  respondErased(std::move(reply), NimbarLog::callName(function),
                [operation = std::move(operation)]() mutable -> Encoder {
                  auto value = std::make_shared<decltype(operation())>(operation());
                  return [value] { return XPCEnvelope::encode(*value); };
                });
}

// What a thrown thing is as the client sees it.
NimbarError callError(std::exception_ptr thrown);

// The reply of a call that answers with a terminal or shell handle: the handle `open` gives, or
// its error alone. The reply owns the handle until its frame has gone out, so the number cannot be
// reused for another descriptor before the client has its copy; a handle numbered 0 to 2 is
// handed over as a copy above them, since those stay the daemon's.
void replyWithTerminal(XPCReply reply, const std::function<UniqueFd()>& open);
std::optional<UniqueFd> handOver(std::optional<UniqueFd> handle);

// Closures run once when the connection ends. A watcher added after the end runs at once; the
// closures run after the lock is released, so a watcher may itself watch or unwatch.
class ConnectionWatchers {
 public:
  std::uint64_t watch(std::function<void()> watcher);
  void unwatch(std::uint64_t id);
  void connectionEnded();

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> watchers_;
};

}  // namespace nimbar::daemon
