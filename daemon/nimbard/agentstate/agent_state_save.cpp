#include "daemon/nimbard/agentstate/agent_state_save.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kit/foundation/identifiers.h"
#include "kit/io/atomic_file.h"

namespace nimbar::agentstate {

namespace {
constexpr std::size_t kFlushBytes = 1 << 20;
}

AgentStateSave::AgentStateSave(UniqueFd dir, AgentStateRecordChecker checker, SavedAt savedAt)
    : dir_(std::move(dir)),
      temporaryName_(std::string(AgentStateStore::temporaryPrefix) + newUUIDText(UUIDLetters::upper)),
      checker_(std::move(checker)),
      savedAt_(savedAt) {
  const int fd = ::openat(dir_.get(), temporaryName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    state_ = State::failed;
    dir_.reset();
    throw AgentStateStore::failure("cannot make the temporary file", error);
  }
  fd_.reset(fd);
  if (::fchmod(fd_.get(), 0600) != 0) {
    const int error = errno;
    abandon();
    throw AgentStateStore::failure("cannot set the mode", error);
  }
  // Taken at once on a file nobody else knows yet; a failure would only leave the age rule.
  while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  buffer_.reserve(kFlushBytes + (64 << 10));
  put(AgentStateStore::magic);
  put32(AgentStateStore::version);
}

AgentStateSave::AgentStateSave(AgentStateSave&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      temporaryName_(std::move(other.temporaryName_)),
      checker_(std::move(other.checker_)),
      hasher_(std::move(other.hasher_)),
      buffer_(std::move(other.buffer_)),
      savedAt_(other.savedAt_),
      state_(std::exchange(other.state_, State::failed)) {}

template <class Body>
void AgentStateSave::step(Body&& body) {
  if (state_ != State::open)
    throw NimbarError(NimbarError::Code::invalidState, "The save of the agent state has stopped.");
  try {
    body();
    if (buffer_.size() >= kFlushBytes) flush();
  } catch (...) {
    abandon();
    throw;
  }
}

void AgentStateSave::put(std::string_view bytes) {
  hasher_.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
  buffer_ += bytes;
}

void AgentStateSave::put32(std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  put(std::string_view(b, 4));
}

void AgentStateSave::put64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  put(std::string_view(b, 8));
}

void AgentStateSave::flush() {
  if (const int error = io::writeAll(fd_.get(), buffer_); error != 0)
    throw AgentStateStore::failure("cannot write", error);
  buffer_.clear();
}

void AgentStateSave::file(const AgentStateFileHeader& header) {
  step([&] {
    checker_.file(header);
    put(std::string_view(reinterpret_cast<const char*>(&AgentStateStore::fileTag), 1));
    put32(static_cast<std::uint32_t>(header.path.size()));
    put(header.path);
    put32(header.mode);
    put64(header.byteCount);
  });
}

void AgentStateSave::bytes(std::string_view data) {
  step([&] {
    checker_.bytes(static_cast<std::int64_t>(data.size()));
    // Large pieces go straight through rather than doubling in the buffer.
    if (data.size() >= kFlushBytes) {
      hasher_.update(std::as_bytes(std::span(data.data(), data.size())));
      flush();
      if (const int error = io::writeAll(fd_.get(), data); error != 0)
        throw AgentStateStore::failure("cannot write", error);
    } else {
      put(data);
    }
  });
}

AgentStateSummary AgentStateSave::finish(std::uint64_t count, std::uint64_t totalBytes) {
  step([&] {
    checker_.end(count, totalBytes);
    put(std::string_view(reinterpret_cast<const char*>(&AgentStateStore::endTag), 1));
    put64(count);
    put64(totalBytes);
    put64(static_cast<std::uint64_t>(savedAt_.time_since_epoch().count()));
    const auto digest = hasher_.digestSoFar();
    buffer_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    flush();
    if (const int error = io::fsyncRetrying(fd_.get()); error != 0) throw AgentStateStore::failure("cannot sync", error);
    const int renameError = AgentStateStore::exclusively(dir_.get(), [&] {
      return ::renameat(dir_.get(), temporaryName_.c_str(), dir_.get(), AgentStateStore::fileName.data()) == 0 ? 0
                                                                                                             : errno;
    });
    if (renameError != 0) throw AgentStateStore::failure("cannot rename the new state", renameError);
    // Closed only after the rename, so the lock covers the temporary until it is state.bin.
    fd_.reset();
    (void)io::fsyncRetrying(dir_.get());
  });
  state_ = State::finished;
  dir_.reset();
  return {checker_.fileCount(), checker_.totalBytes(), savedAt_};
}

void AgentStateSave::abandon() noexcept {
  if (state_ == State::finished) return;
  state_ = State::failed;
  fd_.reset();
  if (dir_) {
    ::unlinkat(dir_.get(), temporaryName_.c_str(), 0);
    dir_.reset();
  }
}

}  // namespace nimbar::agentstate
