#include "guest/linux/internal/run/terminal_hub.h"

#include "guest/linux/internal/proto/terminal.h"

namespace nimbar::guest::run {

hub::hub(std::int64_t limit, LogFunc log, std::chrono::nanoseconds writeWait)
    : limit_(limit > 0 ? limit : HeldOutputBytes), log_(std::move(log)), writeWait_(writeWait) {
  if (!log_) log_ = [](const std::string&) {};
}

bool hub::push(std::uint8_t typ, Bytes data) {
  const auto size = static_cast<std::int64_t>(data.size());
  std::unique_lock lock(mu_);
  // One item larger than the limit still goes when nothing is held.
  cond_.wait(lock, [&] { return shut_ || held_ == 0 || held_ + size <= limit_; });
  if (shut_) return false;
  TerminalFrame frame = typ == TerminalFrameType::stderr ? TerminalFrame::stderrOutput(std::move(data))
                                                         : TerminalFrame::data(std::move(data));
  q_.push_back(item{std::make_shared<const TerminalFrame>(std::move(frame)), size, false, nextId_++});
  held_ += size;
  cond_.notify_all();
  return true;
}

void hub::finish(std::int64_t code, std::int64_t signal) {
  std::lock_guard lock(mu_);
  q_.push_back(item{std::make_shared<const TerminalFrame>(TerminalFrame::exit(code, signal)), 0, true, nextId_++});
  cond_.notify_all();
}

void hub::shutdown() {
  std::lock_guard lock(mu_);
  shut_ = true;
  q_.clear();
  held_ = 0;
  cond_.notify_all();
}

void hub::attach(const std::shared_ptr<link::Conn>& c) {
  std::lock_guard lock(mu_);
  conn_ = c;
  cond_.notify_all();
}

void hub::detach(const std::shared_ptr<link::Conn>& c) {
  std::lock_guard lock(mu_);
  if (conn_ == c) conn_.reset();
  cond_.notify_all();
}

void hub::write(const std::shared_ptr<link::Conn>& c) {
  std::unique_lock lock(mu_);
  for (;;) {
    cond_.wait(lock, [&] { return conn_ != c || !q_.empty(); });
    if (conn_ != c) return;
    const item first = q_.front();
    lock.unlock();
    result::Status s;
    auto bytes = proto::MarshalTerminalFrame(*first.frame);
    if (!bytes)
      s = bytes.error();
    else
      s = c->write(*bytes, std::chrono::duration_cast<task::Clock::duration>(writeWait_));
    lock.lock();
    if (!s) {
      lock.unlock();
      log_("terminal channel: write failed, output kept: " + s.error().text());
      c->close();
      return;
    }
    if (conn_ == c && !q_.empty() && q_.front().id == first.id) {
      held_ -= first.size;
      q_.pop_front();
      cond_.notify_all();
    }
    if (first.exit && !exitWritten_) {
      exitWritten_ = true;
      cond_.notify_all();
    }
  }
}

bool hub::waitExitWritten(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cond_.wait_for(lock, timeout, [&] { return exitWritten_; });
}

inputQueue::inputQueue(std::int64_t limit) : limit_(limit > 0 ? limit : InputQueueBytes) {}

void inputQueue::push(Bytes data) {
  const auto size = static_cast<std::int64_t>(data.size());
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return closed_ || ended_ || held_ == 0 || held_ + size <= limit_; });
  if (closed_ || ended_) return;
  chunks_.push_back(std::move(data));
  held_ += size;
  cond_.notify_all();
}

void inputQueue::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cond_.notify_all();
}

void inputQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  chunks_.clear();
  held_ = 0;
  cond_.notify_all();
}

void inputQueue::run(const Writer& w, const std::function<void()>& endInput) {
  std::unique_lock lock(mu_);
  for (;;) {
    cond_.wait(lock, [&] { return closed_ || !chunks_.empty() || ended_; });
    if (closed_) return;
    if (chunks_.empty()) {
      lock.unlock();
      endInput();
      return;
    }
    // The chunk counts against the limit until it is written; writing happens without the lock.
    Bytes first = std::move(chunks_.front());
    chunks_.pop_front();
    lock.unlock();
    result::Status s = w(asText(first));
    if (!s) {
      close();
      return;
    }
    lock.lock();
    if (!closed_) held_ -= static_cast<std::int64_t>(first.size());  // a close already counted it out
    cond_.notify_all();
  }
}

intake::intake(std::shared_ptr<inputQueue> q, std::int64_t limit)
    : q_(std::move(q)), limit_(limit > 0 ? limit : InputQueueBytes) {
  loop_ = std::thread([this] { loop(); });
}

intake::~intake() {
  close();
  if (loop_.joinable()) loop_.join();
}

void intake::data(Bytes b) {
  const auto size = static_cast<std::int64_t>(b.size());
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return closed_ || held_ == 0 || held_ + size <= limit_; });
  if (closed_) return;
  items_.push_back(item{std::move(b), false});
  held_ += size;
  cond_.notify_all();
}

void intake::end() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  items_.push_back(item{{}, true});
  cond_.notify_all();
}

void intake::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    held_ = 0;
    cond_.notify_all();
  }
  q_->close();
}

void intake::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cond_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return;
    item next = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    const auto size = static_cast<std::int64_t>(next.data.size());
    if (next.end)
      q_->end();
    else
      q_->push(std::move(next.data));
    lock.lock();
    // A close meanwhile already set the count to 0.
    if (!closed_) held_ -= size;
    cond_.notify_all();
  }
}

}  // namespace nimbar::guest::run
