// Joinable tasks: each task is its own thread (the guest's work is blocking descriptor work with
// named locks, not coroutines), and a Group joins them all before it goes away.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace nimbar::guest::task {

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  // Waits for every task.
  ~Group() { wait(); }

  // Starts `work` on a thread of its own. Tasks that have ended are joined here, so a group
  // that serves many short connections holds only the threads that still run.
  void spawn(std::function<void()> work);
  // Waits until every task started so far has ended. Tasks may spawn more tasks meanwhile.
  void wait();
  // Tasks started and not yet joined.
  std::size_t size() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  void reapEnded();

  mutable std::mutex mu_;
  std::list<Entry> tasks_;  // guarded by mu_
};

}  // namespace nimbar::guest::task
