#include "kit/access/token_capture.h"

#include <algorithm>
#include <utility>

namespace nimbar {

std::string TokenCaptureOutcome::description() const {
  switch (case_) {
    case Case::token: return "token (hidden)";
    case Case::ended: return "ended (status " + std::to_string(exitCode_) + ")";
    case Case::endedWithoutToken: return "ended with a token but status " + std::to_string(exitCode_);
  }
  return {};
}

bool TokenCapture::defaultSleep(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

std::shared_ptr<TokenCapture> TokenCapture::make(std::shared_ptr<SignInHostCommand> host, Sleep sleep) {
  return std::shared_ptr<TokenCapture>(new TokenCapture(std::move(host), std::move(sleep)));
}

TokenCapture::TokenCapture(std::shared_ptr<SignInHostCommand> host, Sleep sleep)
    : host_(std::move(host)), sleep_(std::move(sleep)) {}

TokenCapture::~TokenCapture() {
  {
    std::lock_guard lock(lock_);
    cancelQuietLocked();
  }
  // Neither thread holds the capture alive: both are joined here.
  quietThread_.request_stop();
  if (quietThread_.joinable()) quietThread_.join();
  if (pump_.joinable()) pump_.join();
}

TokenCaptureOutcome TokenCapture::run(const std::vector<std::string>& argv, std::string_view tokenPrefix,
                                      std::int64_t columns, std::int64_t rows, OnStart onStart, OnOutput onOutput) {
  std::lock_guard one(runMutex_);
  // The previous run's pump may still wait for its command's exit.
  if (pump_.joinable()) pump_.join();

  auto process = host_->start(argv, std::max(columns, minimumColumns), rows);
  {
    std::lock_guard lock(lock_);
    reader_ = std::make_unique<SignInTokenReader>(tokenPrefix);
    process_ = process;
    result_.reset();
    done_ = false;
  }
  if (onStart) onStart(process);
  pump_ = std::jthread([this, process, out = std::move(onOutput)] { pump(process, out); });

  std::unique_lock lock(lock_);
  resultReady_.wait(lock, [&] { return result_.has_value(); });
  TokenCaptureOutcome outcome = std::move(*result_);
  result_.reset();
  return outcome;
}

void TokenCapture::pump(std::shared_ptr<SignInHostProcess> process, OnOutput onOutput) {
  while (auto chunk = process->nextOutput()) {
    {
      std::lock_guard lock(lock_);
      if (done_) return;
    }
    if (onOutput) onOutput(chunk->bytes());
    armQuiet(*chunk);
  }
  {
    std::lock_guard lock(lock_);
    if (reader_) reader_->finish();
    if (done_) return;
  }
  const auto code = process->waitForExit();
  std::lock_guard lock(lock_);
  if (done_ || !code) return;
  const bool hasToken = reader_ && reader_->hasToken();
  if (*code == 0 && hasToken) {
    finishWithTokenLocked();
  } else {
    finishLocked(hasToken ? TokenCaptureOutcome::endedWithoutToken(*code) : TokenCaptureOutcome::ended(*code));
  }
}

void TokenCapture::armQuiet(const Secret& chunk) {
  std::lock_guard lock(lock_);
  if (done_ || !reader_) return;
  reader_->feed(chunk.bytes());
  cancelQuietLocked();
  if (!reader_->hasToken()) return;
  armed_ = ++quietGeneration_;
  quiet_.emplace();
  if (!quietThread_.joinable()) quietThread_ = std::jthread([this](std::stop_token end) { quietLoop(end); });
  quietArmed_.notify_all();
}

void TokenCapture::quietLoop(std::stop_token end) {
  std::unique_lock lock(lock_);
  for (;;) {
    if (!quietArmed_.wait(lock, end, [&] { return armed_.has_value(); })) return;
    const std::uint64_t generation = *armed_;
    armed_.reset();
    // Armed together with `armed_`, and only reset along with it.
    const std::stop_token stop = quiet_->get_token();
    lock.unlock();
    const bool elapsed = sleep_(quietTime, stop);
    lock.lock();
    if (elapsed && !stop.stop_requested() && quietGeneration_ == generation) finishWithTokenLocked();
  }
}

void TokenCapture::cancelQuietLocked() {
  if (quiet_) quiet_->request_stop();
  quiet_.reset();
  armed_.reset();
}

void TokenCapture::finishWithTokenLocked() {
  if (done_ || !reader_ || !reader_->hasToken()) return;
  finishLocked(TokenCaptureOutcome::token(*reader_->token()));
}

void TokenCapture::finishLocked(TokenCaptureOutcome outcome) {
  if (done_) return;
  done_ = true;
  cancelQuietLocked();
  ++quietGeneration_;
  // terminate() only flags the process and sends a signal; it never calls back into the capture.
  if (process_) process_->terminate();
  process_.reset();
  if (reader_) reader_->clear();
  result_ = std::move(outcome);
  resultReady_.notify_all();
}

std::optional<std::string> TokenCapture::readerStorageForTests() const {
  std::lock_guard lock(lock_);
  if (!reader_) return std::nullopt;
  return reader_->storageForTests();
}

}  // namespace nimbar
