// A Spawner and Terminals that start nothing and write down each call, for tests of the runner:
// a started "process" ends when the test says so, and a "terminal" is a connected socket pair.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "guest/linux/internal/run/spawn.h"

namespace nimbar::guest::run::testing {

class FakeProcess : public Process {
 public:
  explicit FakeProcess(pid_t pid) : pid_(pid) {}
  pid_t Pid() const override { return pid_; }
  result::Result<ExitStatus> Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return end_.has_value(); });
    return *end_;
  }
  // Ends the process with `status`, or makes Wait fail with `error`.
  void end(result::Result<ExitStatus> outcome) {
    std::lock_guard lock(mu_);
    end_ = std::move(outcome);
    cv_.notify_all();
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<result::Result<ExitStatus>> end_;
};

class FakeSpawner : public Spawner {
 public:
  result::Result<std::unique_ptr<Process>> Start(const Spec& spec) override {
    std::lock_guard lock(mu_);
    specs.push_back(spec);
    if (failWith) return *failWith;
    auto p = std::make_unique<Handle>(nextPid++);
    processes.push_back(p->state);
    cv_.notify_all();
    return std::unique_ptr<Process>(std::move(p));
  }
  // The n-th started process (from 0), waiting up to `wait` for it to start.
  std::shared_ptr<FakeProcess> started(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return processes.size() > n; });
    return processes.size() > n ? processes[n] : nullptr;
  }

  std::vector<Spec> specs;
  std::vector<std::shared_ptr<FakeProcess>> processes;
  std::optional<result::Error> failWith;
  pid_t nextPid = 4242;

 private:
  // What the runner owns: a handle on a process the test also holds.
  struct Handle : Process {
    explicit Handle(pid_t pid) : state(std::make_shared<FakeProcess>(pid)) {}
    pid_t Pid() const override { return state->Pid(); }
    result::Result<ExitStatus> Wait() override { return state->Wait(); }
    std::shared_ptr<FakeProcess> state;
  };
  std::mutex mu_;
  std::condition_variable cv_;
};

class FakeTerminals : public Terminals {
 public:
  struct Opened {
    std::uint16_t rows, cols;
    uid_t uid;
    gid_t gid;
  };
  result::Result<PtyPair> Open(std::uint16_t rows, std::uint16_t cols, uid_t uid, gid_t gid) override {
    std::lock_guard lock(mu);
    opened.push_back({rows, cols, uid, gid});
    if (failOpen) return *failOpen;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return result::systemError("socketpair", errno);
    return PtyPair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
  result::Status Resize(int master, std::uint16_t rows, std::uint16_t cols) override {
    std::lock_guard lock(mu);
    resized.push_back({master, rows, cols});
    return {};
  }
  result::Result<pid_t> Foreground(int) override {
    std::lock_guard lock(mu);
    if (!foreground) return result::errnoError(ENOTTY);
    return *foreground;
  }

  std::mutex mu;
  std::vector<Opened> opened;
  struct Resized {
    int master;
    std::uint16_t rows, cols;
  };
  std::vector<Resized> resized;
  std::optional<pid_t> foreground;
  std::optional<result::Error> failOpen;
};

}  // namespace nimbar::guest::run::testing
