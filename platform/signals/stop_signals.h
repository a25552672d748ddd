// The process's stop signals (SIGINT, SIGTERM, SIGHUP) as events: handlers registered for a
// signal are called, every one of them, each time it arrives. The signals stay blocked for the
// whole life of the process, so a signal with no handler registered (yet, or any more) is taken
// and dropped by the signal thread rather than ending the process by its default action.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbar::platform {

class SignalEvents {
 public:
  using Handler = std::function<void(int signal)>;
  using Key = std::uint64_t;

  virtual ~SignalEvents() = default;
  // The handler is called from another thread, once per delivered signal of the list.
  virtual Key add(std::vector<int> signals, Handler handler) = 0;
  // After it returns the handler is not called again (a call under way has ended).
  virtual void remove(Key key) = 0;
};

// The handlers and their dispatch, shared by the real source and the fake.
class SignalHandlers : public SignalEvents {
 public:
  Key add(std::vector<int> signals, Handler handler) override;
  void remove(Key key) override;
  // Calls every handler registered for the signal, outside the registry's lock.
  void dispatch(int signal);

 private:
  struct Entry {
    std::vector<int> signals;
    std::shared_ptr<Handler> handler;
  };
  std::mutex mutex_;
  std::mutex dispatching_;  // held while handlers run, so remove() waits for a call under way
  Key next_ = 1;
  std::map<Key, Entry> entries_;
};

// The real source: one thread takes the blocked stop signals through a signalfd.
class LiveSignals : public SignalHandlers {
 public:
  static constexpr std::initializer_list<int> stopSignals = {2 /*SIGINT*/, 15 /*SIGTERM*/, 1 /*SIGHUP*/};

  // Blocks the stop signals in the calling thread (every thread made later inherits the mask) and
  // sets SIGPIPE to be ignored. Call first in main, before any thread exists.
  static void prepareProcess();
  // The process's one source, made on first use (after prepareProcess).
  static LiveSignals& process();

  LiveSignals();
  ~LiveSignals();
  LiveSignals(const LiveSignals&) = delete;
  LiveSignals& operator=(const LiveSignals&) = delete;

 private:
  void loop();
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

// A source for tests: deliver() calls the handlers on the caller's thread.
class FakeSignals : public SignalHandlers {
 public:
  void deliver(int signal) { dispatch(signal); }
};

}  // namespace nimbar::platform
