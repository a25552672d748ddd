// Runs an agent's sign-in command on this computer in a new pseudo-terminal: "/usr/bin/env" and
// the agent's command line, with a curated environment, as the leader of a new session whose
// controlling terminal is the new terminal. Output is read by one thread into a bounded queue of
// chunks that wipe themselves; a second thread collects the exit status through a pidfd, so the
// process is never signalled by a pid that may have been reused.
//
// The object owns the command and both threads: dropping the last handle terminates the command
// (as terminate() does, SIGKILL after the grace time), reaps it and joins the threads, so a caller
// that forgets terminate() leaves nothing running. The destructor may therefore wait up to
// `terminateGrace` for a command that ignores SIGTERM and SIGHUP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/access/sign_in_host.h"
#include "kit/io/unique_fd.h"
#include "platform/process/spawn.h"

namespace nimbar::platform {

struct SignInProcessOptions {
  // After terminate(), a command that has not exited within this time is killed, so a command
  // that ignores SIGTERM cannot hold its caller forever.
  std::chrono::milliseconds terminateGrace{3000};
  // Output the reader may hold before it stops reading the terminal (the command then waits).
  std::size_t maxBufferedBytes = 1 << 20;
  // A send whose command takes none of its input for this long ends short (and says so): a
  // command that stopped reading must not hold the caller.
  std::chrono::milliseconds sendStallLimit{100};
};

class LiveSignInHostProcess final : public SignInHostProcess {
 public:
  // Starts `argv` (argv[0] "env") as "/usr/bin/env". Throws NimbarError internal: "Could not open
  // a terminal." or "Could not start the sign-in command.".
  static std::shared_ptr<LiveSignInHostProcess> start(const std::vector<std::string>& argv,
                                                      const std::map<std::string, std::string>& environment,
                                                      std::int64_t columns, std::int64_t rows,
                                                      SignInProcessOptions options = {});
  ~LiveSignInHostProcess() override;
  LiveSignInHostProcess(const LiveSignInHostProcess&) = delete;
  LiveSignInHostProcess& operator=(const LiveSignInHostProcess&) = delete;

  std::optional<Secret> nextOutput(Clock::time_point deadline = Clock::time_point::max()) override;
  bool outputEnded() const override;
  // Sends are serialised by a lock of their own, so their bytes never interleave and the reader
  // is never held up by a stalled command; a short write is logged.
  std::size_t send(std::span<const std::byte> bytes) override;
  void resize(std::int64_t columns, std::int64_t rows) override;
  void terminate() override;
  std::optional<std::int32_t> waitForExit(Clock::time_point deadline = Clock::time_point::max()) override;

  pid_t pid() const noexcept { return pid_; }
  // The path of the terminal's child side, "/dev/pts/N".
  const std::string& terminalPath() const noexcept { return terminalPath_; }

  LiveSignInHostProcess(UniqueFd master, ChildProcess child, UniqueFd wake, std::string terminalPath,
                        SignInProcessOptions options);

 private:
  // Starts the reader and the reaper; throws NimbarError internal when a thread cannot start.
  void launch();
  void readLoop();
  void reapLoop();
  void endOutputLocked();
  // The write of send(), under `sendLock_`; sets `stopped` to why it ended short.
  std::size_t writeToTerminal(std::span<const std::byte> bytes, std::string_view& stopped);
  // Collects the child on the calling thread when the reaper never started.
  void killAndReap() noexcept;

  const SignInProcessOptions options_;
  const pid_t pid_;
  const std::string terminalPath_;
  // Signalled from any thread; collected only by the reaper (or the destructor when no reaper ran).
  ChildProcess child_;
  const UniqueFd wake_;  // eventfd, readable once terminate() was called

  // Held by a send for its whole write, and by the reader while it closes the terminal, so the
  // descriptor a send writes to stays open until that send has returned. Taken before `lock_`.
  std::mutex sendLock_;
  mutable std::mutex lock_;
  std::condition_variable outputChanged_;
  std::condition_variable exited_;
  UniqueFd master_;
  bool masterOpen_ = true;
  bool closing_ = false;
  std::deque<Secret> chunks_;
  std::size_t bufferedBytes_ = 0;
  bool outputEnded_ = false;
  std::optional<std::int32_t> exitCode_;

  std::thread reader_;
  std::thread reaper_;
};

class LiveSignInHostCommand final : public SignInHostCommand {
 public:
  // This process's environment and the user's home folder.
  LiveSignInHostCommand();
  LiveSignInHostCommand(std::map<std::string, std::string> environment, std::string home,
                        SignInProcessOptions options = {});

  std::map<std::string, std::string> commandEnvironment() const;
  std::shared_ptr<SignInHostProcess> start(const std::vector<std::string>& argv, std::int64_t columns,
                                           std::int64_t rows) override;

  const std::map<std::string, std::string>& baseEnvironment() const noexcept { return baseEnvironment_; }
  const std::string& home() const noexcept { return home_; }

 private:
  std::map<std::string, std::string> baseEnvironment_;
  std::string home_;
  SignInProcessOptions options_;
};

}  // namespace nimbar::platform
