#include "platform/process/fake_sign_in_host.h"

#include <csignal>

#include "kit/codec/bytes.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::platform {

void FakeSignInHostProcess::emit(std::string_view bytes) {
  std::lock_guard lock(lock_);
  if (ended_) return;
  chunks_.emplace_back(bytes);
  changed_.notify_all();
}

void FakeSignInHostProcess::endOutput() {
  std::lock_guard lock(lock_);
  ended_ = true;
  changed_.notify_all();
}

void FakeSignInHostProcess::exit(std::int32_t code) {
  std::lock_guard lock(lock_);
  if (!exitCode_) exitCode_ = code;
  changed_.notify_all();
}

std::optional<Secret> FakeSignInHostProcess::nextOutput(Clock::time_point deadline) {
  std::unique_lock lock(lock_);
  changed_.wait_until(lock, deadline, [&] { return !chunks_.empty() || ended_; });
  if (chunks_.empty()) return std::nullopt;
  Secret chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

bool FakeSignInHostProcess::outputEnded() const {
  std::lock_guard lock(lock_);
  return ended_ && chunks_.empty();
}

std::size_t FakeSignInHostProcess::send(std::span<const std::byte> bytes) {
  std::lock_guard lock(lock_);
  if (ended_) return 0;
  sent_.append(asText(bytes));
  return bytes.size();
}

void FakeSignInHostProcess::resize(std::int64_t, std::int64_t) {}

void FakeSignInHostProcess::terminate() {
  std::lock_guard lock(lock_);
  ++terminates_;
  if (exitOnTerminate_) {
    ended_ = true;
    if (!exitCode_) exitCode_ = 128 + SIGTERM;
  }
  changed_.notify_all();
}

std::optional<std::int32_t> FakeSignInHostProcess::waitForExit(Clock::time_point deadline) {
  std::unique_lock lock(lock_);
  changed_.wait_until(lock, deadline, [&] { return exitCode_.has_value(); });
  return exitCode_;
}

int FakeSignInHostProcess::terminateCount() const {
  std::lock_guard lock(lock_);
  return terminates_;
}

std::string FakeSignInHostProcess::sent() const {
  std::lock_guard lock(lock_);
  return sent_;
}

void FakeSignInHostCommand::queue(std::shared_ptr<FakeSignInHostProcess> process) {
  std::lock_guard lock(lock_);
  queued_.push_back(std::move(process));
}

std::shared_ptr<SignInHostProcess> FakeSignInHostCommand::start(const std::vector<std::string>& argv,
                                                                std::int64_t columns, std::int64_t rows) {
  SignInCommandLine::check(argv);
  std::lock_guard lock(lock_);
  starts_.push_back({argv, columns, rows});
  if (queued_.empty()) throw NimbarError(NimbarError::Code::internal, "Could not start the sign-in command.");
  auto process = std::move(queued_.front());
  queued_.pop_front();
  return process;
}

std::vector<FakeSignInHostCommand::Start> FakeSignInHostCommand::starts() const {
  std::lock_guard lock(lock_);
  return starts_;
}

}  // namespace nimbar::platform
