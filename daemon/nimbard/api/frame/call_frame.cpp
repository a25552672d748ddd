#include "daemon/nimbard/api/frame/call_frame.h"

#include <fcntl.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <optional>
#include <vector>

namespace nimbar::daemon {

const log::Logger& apiLogger() {
  static const log::Logger logger = NimbarLog::logger("api");
  return logger;
}

void runTask(std::function<void()> work) {
  // One pool for every connection; calls block on stores and services, so it is wider than the
  // machine's cores. Made on first use and left to the end of the process.
  static auto* pool = new asio::thread_pool(16);
  asio::post(*pool, std::move(work));
}

NimbarError callError(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const NimbarError& e) {
    return e;
  } catch (const std::exception& e) {
    return NimbarError(NimbarError::Code::internal, std::string("The daemon could not handle the call: ") + e.what());
  } catch (...) {
    return NimbarError(NimbarError::Code::internal, "The daemon could not handle the call.");
  }
}

std::optional<UniqueFd> handOver(std::optional<UniqueFd> handle) {
  if (!handle || !handle->valid() || handle->get() > 2) return handle;
  UniqueFd copy(::fcntl(handle->get(), F_DUPFD_CLOEXEC, 3));
  handle->release();
  if (!copy.valid()) return std::nullopt;
  return copy;
}

void replyWithTerminal(XPCReply reply, const std::function<UniqueFd()>& open) {
  std::optional<UniqueFd> handle;
  try {
    handle = open();
  } catch (...) {
    reply.terminalError(std::nullopt, XPCEnvelope::errorReply(callError(std::current_exception())).error);
    return;
  }
  reply.terminalError(handOver(std::move(handle)), std::nullopt);
}

void respondErased(XPCReply reply, std::string callName, std::function<Encoder()> operation) {
  auto owned = std::make_shared<XPCReply>(std::move(reply));
  runTask([owned, callName = std::move(callName), operation = std::move(operation)] {
    const auto start = ContinuousClock::now();
    Encoder encode;
    std::optional<NimbarError> error;
    try {
      encode = operation();
    } catch (...) {
      error = callError(std::current_exception());
    }
    // Logged before encoding: a reply that cannot be encoded is logged ok and answered with the
    // encoding error.
    NimbarLog::outcome(apiLogger(), "daemon", callName, NimbarLog::milliseconds(start), error);
    if (error) {
      owned->values(XPCEnvelope::errorReply(*error));
      return;
    }
    try {
      owned->payloadError(encode(), std::nullopt);
    } catch (...) {
      owned->values(XPCEnvelope::errorReply(callError(std::current_exception())));
    }
  });
}

std::uint64_t ConnectionWatchers::watch(std::function<void()> watcher) {
  std::uint64_t id = 0;
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    ended = ended_;
    if (!ended) watchers_.emplace(id, watcher);
  }
  if (ended) watcher();
  return id;
}

void ConnectionWatchers::unwatch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  watchers_.erase(id);
}

void ConnectionWatchers::connectionEnded() {
  std::map<std::uint64_t, std::function<void()>> taken;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    taken.swap(watchers_);
  }
  for (auto& [id, watcher] : taken) watcher();
}

}  // namespace nimbar::daemon
