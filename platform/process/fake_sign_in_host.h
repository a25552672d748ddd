// A scripted stand-in for the sign-in host, for tests of code that drives a sign-in: the test
// pushes output, ends it and sets the exit code; the fake records input, sizes and terminations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/access/sign_in_host.h"

namespace nimbar::platform {

class FakeSignInHostProcess final : public SignInHostProcess {
 public:
  // When set, terminate() ends the output and exits with 128 + SIGTERM, as a well-behaved command.
  explicit FakeSignInHostProcess(bool exitOnTerminate = true) : exitOnTerminate_(exitOnTerminate) {}

  void emit(std::string_view bytes);
  void endOutput();
  void exit(std::int32_t code);

  std::optional<Secret> nextOutput(Clock::time_point deadline = Clock::time_point::max()) override;
  bool outputEnded() const override;
  std::size_t send(std::span<const std::byte> bytes) override;
  void resize(std::int64_t columns, std::int64_t rows) override;
  void terminate() override;
  std::optional<std::int32_t> waitForExit(Clock::time_point deadline = Clock::time_point::max()) override;

  int terminateCount() const;
  std::string sent() const;

 private:
  const bool exitOnTerminate_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Secret> chunks_;
  bool ended_ = false;
  std::optional<std::int32_t> exitCode_;
  int terminates_ = 0;
  std::string sent_;
};

class FakeSignInHostCommand final : public SignInHostCommand {
 public:
  struct Start {
    std::vector<std::string> argv;
    std::int64_t columns = 0;
    std::int64_t rows = 0;
  };

  // Each start hands out the next queued process; with none queued it fails as a spawn would.
  void queue(std::shared_ptr<FakeSignInHostProcess> process);
  std::shared_ptr<SignInHostProcess> start(const std::vector<std::string>& argv, std::int64_t columns,
                                           std::int64_t rows) override;
  std::vector<Start> starts() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::shared_ptr<FakeSignInHostProcess>> queued_;
  std::vector<Start> starts_;
};

}  // namespace nimbar::platform
