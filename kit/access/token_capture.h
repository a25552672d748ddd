// TokenCapture runs an agent's sign-in command on this computer, passes its output on for display
// and ends with the token it prints once the output has been quiet for a while after a token was
// seen; when the command ends first, with the token if it exited with 0, else with its exit code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/access/secret.h"
#include "kit/access/sign_in_host.h"
#include "kit/access/sign_in_token_reader.h"

namespace nimbar {

class TokenCaptureOutcome {
 public:
  enum class Case { token, ended, endedWithoutToken };

  static TokenCaptureOutcome token(Secret token) { return TokenCaptureOutcome(Case::token, std::move(token), 0); }
  static TokenCaptureOutcome ended(std::int32_t exitCode) { return TokenCaptureOutcome(Case::ended, {}, exitCode); }
  static TokenCaptureOutcome endedWithoutToken(std::int32_t exitCode) {
    return TokenCaptureOutcome(Case::endedWithoutToken, {}, exitCode);
  }

  Case kind() const noexcept { return case_; }
  // The captured token of a `token` outcome; empty otherwise.
  const Secret& capturedToken() const noexcept { return token_; }
  std::int32_t exitCode() const noexcept { return exitCode_; }

  // Never shows the token: "token (hidden)", "ended (status 2)", "ended with a token but status 1".
  std::string description() const;

  bool operator==(const TokenCaptureOutcome&) const = default;

 private:
  TokenCaptureOutcome(Case c, Secret token, std::int32_t code) : case_(c), token_(std::move(token)), exitCode_(code) {}
  Case case_;
  Secret token_;
  std::int32_t exitCode_;
};

class TokenCapture {
 public:
  static constexpr std::int64_t minimumColumns = 200;
  static constexpr std::chrono::milliseconds quietTime{1500};

  // Waits for a duration; false when stopped early.
  using Sleep = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
  static bool defaultSleep(std::chrono::milliseconds duration, std::stop_token stop);

  using OnStart = std::function<void(const std::shared_ptr<SignInHostProcess>&)>;
  using OnOutput = std::function<void(std::span<const std::byte>)>;

  static std::shared_ptr<TokenCapture> make(std::shared_ptr<SignInHostCommand> host, Sleep sleep = defaultSleep);
  TokenCapture(const TokenCapture&) = delete;
  TokenCapture& operator=(const TokenCapture&) = delete;
  ~TokenCapture();

  // Runs one sign-in; serves one run at a time (a second concurrent run waits for the first).
  // Throws only the NimbarError of the host's start. A caller that gives up calls terminate() on
  // the process handed to `onStart`.
  TokenCaptureOutcome run(const std::vector<std::string>& argv, std::string_view tokenPrefix,
                          std::int64_t columns = minimumColumns, std::int64_t rows = 24, OnStart onStart = {},
                          OnOutput onOutput = {});

  // The current reader's buffers, to check that they were wiped; none before the first run.
  std::optional<std::string> readerStorageForTests() const;

  static constexpr std::string_view description() { return "TokenCapture"; }

 private:
  TokenCapture(std::shared_ptr<SignInHostCommand> host, Sleep sleep);

  void pump(std::shared_ptr<SignInHostProcess> process, OnOutput onOutput);
  void armQuiet(const Secret& chunk);
  // The one quiet-timer thread: sleeps for each armed generation in turn, until `end`.
  void quietLoop(std::stop_token end);
  void finishWithTokenLocked();
  void finishLocked(TokenCaptureOutcome outcome);
  void cancelQuietLocked();

  std::shared_ptr<SignInHostCommand> host_;
  Sleep sleep_;
  std::mutex runMutex_;  // one run at a time

  mutable std::mutex lock_;
  std::condition_variable resultReady_;
  std::unique_ptr<SignInTokenReader> reader_;
  std::shared_ptr<SignInHostProcess> process_;
  std::condition_variable_any quietArmed_;
  std::optional<std::stop_source> quiet_;    // stops the pending quiet sleep
  std::optional<std::uint64_t> armed_;       // a generation the timer thread has not yet taken
  std::uint64_t quietGeneration_ = 0;
  std::optional<TokenCaptureOutcome> result_;
  bool done_ = false;
  std::jthread quietThread_;  // started with the first timer, joined in the destructor
  std::jthread pump_;
};

}  // namespace nimbar
