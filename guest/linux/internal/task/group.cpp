#include "guest/linux/internal/task/group.h"

#include <atomic>
#include <vector>

namespace nimbar::guest::task {

void Group::reapEnded() {
  std::list<Entry> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->ended->load(std::memory_order_acquire)) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
  }
  // Joined outside the lock: these threads are past their work, so each join is brief.
  for (auto& e : ended) e.thread.join();
}

void Group::spawn(std::function<void()> work) {
  reapEnded();
  Entry entry;
  auto ended = entry.ended;
  entry.thread = std::thread([work = std::move(work), ended] {
    work();
    ended->store(true, std::memory_order_release);
  });
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(entry));
}

void Group::wait() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& e : all) e.thread.join();
  }
}

std::size_t Group::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace nimbar::guest::task
