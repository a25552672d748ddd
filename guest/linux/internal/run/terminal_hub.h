// Three bounded buffers between the agent's descriptors and the terminal channel: the hub of
// outgoing terminal frames (held while no connection is attached or the host reads slowly,
// delivered at least once and in order, ending with the exit frame), the intake that takes the
// host's input without ever waiting for the agent, and the input queue one writer copies into
// the agent's terminal or input pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/result/error.h"
#include "kit/run/terminal_frame.h"

namespace nimbar::guest::run {

inline constexpr std::int64_t HeldOutputBytes = 1 << 20;
inline constexpr std::int64_t InputQueueBytes = 1 << 20;
// A host that takes nothing of a terminal frame for this long counts as a failed write.
inline constexpr std::chrono::seconds terminalWriteWait{10};
inline constexpr char eot = 0x04;

class hub {
 public:
  using LogFunc = std::function<void(const std::string&)>;
  hub(std::int64_t limit, LogFunc log, std::chrono::nanoseconds writeWait = terminalWriteWait);

  // Queues agent output (type 6 as stderr, any other as data); waits for room; false once shut.
  bool push(std::uint8_t typ, Bytes data);
  // Queues the exit frame, even after a shutdown.
  void finish(std::int64_t code, std::int64_t signal);
  // Drops everything held; waiting and later pushes fail.
  void shutdown();
  void attach(const std::shared_ptr<link::Conn>& c);
  void detach(const std::shared_ptr<link::Conn>& c);
  // Delivers to `c` while it is attached; a failed write closes it and keeps the frame.
  void write(const std::shared_ptr<link::Conn>& c);
  // True once the exit frame was written to a connection, waiting at most `timeout`.
  bool waitExitWritten(std::chrono::nanoseconds timeout);

 private:
  struct item {
    std::shared_ptr<const TerminalFrame> frame;  // shared, so a delivery needs no copy of the bytes
    std::int64_t size = 0;
    bool exit = false;
    std::uint64_t id = 0;
  };

  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<item> q_;
  std::int64_t held_ = 0;
  std::int64_t limit_;
  std::shared_ptr<link::Conn> conn_;
  bool shut_ = false;
  bool exitWritten_ = false;
  std::uint64_t nextId_ = 0;
  LogFunc log_;
  std::chrono::nanoseconds writeWait_;
};

class inputQueue {
 public:
  using Writer = std::function<result::Status(std::string_view)>;
  explicit inputQueue(std::int64_t limit);

  // Queues input; waits for room; dropped once ended or closed.
  void push(Bytes data);
  // End of input: what is queued is still written, then `endInput` runs once.
  void end();
  // Drops everything; the writer returns without ending the input.
  void close();
  // The writer loop: each chunk to `w` in one write; a failed write closes the queue.
  void run(const Writer& w, const std::function<void()>& endInput);

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<Bytes> chunks_;
  std::int64_t held_ = 0;
  std::int64_t limit_;
  bool ended_ = false;
  bool closed_ = false;
};

class intake {
 public:
  // Starts the loop that hands items to `q` as a thread of its own.
  intake(std::shared_ptr<inputQueue> q, std::int64_t limit);
  ~intake();
  intake(const intake&) = delete;
  intake& operator=(const intake&) = delete;

  // Takes input from the terminal connection; waits for room; dropped once closed.
  void data(Bytes b);
  void end();
  // Drops what it holds, ends its loop and closes the queue.
  void close();
  const std::shared_ptr<inputQueue>& queue() const { return q_; }

 private:
  struct item {
    Bytes data;
    bool end = false;
  };
  void loop();

  std::shared_ptr<inputQueue> q_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<item> items_;
  std::int64_t held_ = 0;
  std::int64_t limit_;
  bool closed_ = false;
  std::thread loop_;
};

}  // namespace nimbar::guest::run
