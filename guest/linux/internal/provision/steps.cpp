#include "guest/linux/internal/provision/steps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "guest/linux/internal/provision/paths.h"
#include "guest/linux/internal/provision/child.h"
#include "kit/guest/host_control_message.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::provision {
namespace {

// Output calls in order, never two at once and none once the result is settled.
class Emitter {
 public:
  explicit Emitter(const Output& out) : out_(out) {}
  void emit(std::string_view stream, std::string_view chunk) {
    if (chunk.empty() || done_.load() || !out_) return;
    std::lock_guard lock(mu_);
    if (done_.load()) return;
    out_(stream, chunk);
  }
  void settle() {
    std::lock_guard lock(mu_);
    done_.store(true);
  }

 private:
  const Output& out_;
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// The two readers of a step's pipes. A reader waits in poll on its pipe and on a stop eventfd, so
// it can be ended while a background process still holds the pipe's other end.
class Pumps {
 public:
  Pumps(Emitter& emitter, UniqueFd stdoutRead, UniqueFd stderrRead)
      : emitter_(emitter), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    fds_[0] = std::move(stdoutRead);
    fds_[1] = std::move(stderrRead);
  }
  ~Pumps() {
    stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  bool ready() const { return static_cast<bool>(stop_); }
  void start() {
    threads_[0] = std::thread([this] { pump(0, StreamStdout); });
    threads_[1] = std::thread([this] { pump(1, StreamStderr); });
  }
  // Whether both reached the end of their pipes within `wait`.
  bool waitEnded(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mu_);
    return ended_.wait_for(lock, wait, [this] { return finished_ == 2; });
  }
  void stop() {
    if (!stop_) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }

 private:
  void pump(int i, std::string_view stream) {
    std::string buffer(readChunk, '\0');
    pollfd p[2] = {{fds_[i].get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(p, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      if (p[0].revents == 0) continue;
      const ssize_t n = ::read(fds_[i].get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      emitter_.emit(stream, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    std::lock_guard lock(mu_);
    ++finished_;
    ended_.notify_all();
  }

  Emitter& emitter_;
  UniqueFd fds_[2];
  UniqueFd stop_;
  std::thread threads_[2];
  std::mutex mu_;
  std::condition_variable ended_;
  int finished_ = 0;
};

std::string prefixed(std::string_view text) { return "nimbar-guest: " + std::string(text) + "\n"; }

// Far beyond any step, and small enough that the deadline never overflows the clock.
constexpr std::int64_t kLongestTimeoutMs = 50LL * 365 * 24 * 3600 * 1000;

}  // namespace

const Environment& BaseEnvironment() {
  static const Environment base{
      {"HOME", "/root"},
      {"USER", "root"},
      {"LOGNAME", "root"},
      {"SHELL", "/bin/bash"},
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"LANG", "C.UTF-8"},
  };
  return base;
}

std::string Runner::workDir() const {
  return Dir.empty() ? underRoot(Root, "/root") : underRoot(Root, Dir);
}

std::string Runner::scriptDir() const {
  return underRoot(Root, ScriptDir.empty() ? std::string_view("/var/lib/nimbar/steps") : std::string_view(ScriptDir));
}

std::vector<std::string> Runner::environment(const Environment& build) const {
  Environment env = Base ? *Base : BaseEnvironment();
  for (const auto& [name, value] : build) env[name] = value;
  env["PWD"] = workDir();
  std::vector<std::string> list;
  list.reserve(env.size());
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

result::Result<std::string> Runner::writeScript(const nimbar::ProvisionStep& step) const {
  const std::string dir = scriptDir();
  if (auto made = makeFolders(dir, 0700); !made) return made.error();
  if (::chmod(dir.c_str(), 0700) != 0) return result::systemError("chmod " + dir, errno);
  const std::string path = dir + "/step-" + std::to_string(step.index) + ".sh";
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return result::systemError("open " + path, errno);
  if (const int error = io::writeAll(file.get(), step.script)) {
    file.reset();
    ::unlink(path.c_str());
    return result::systemError("write " + path, error);
  }
  if (::close(file.release()) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return result::systemError("close " + path, error);
  }
  return path;
}

Result Runner::Run(const task::Context& ctx, const nimbar::ProvisionStep& step, const Environment& build,
                   const Output& out) const {
  Emitter emitter(out);
  const auto cannotStart = [&](const result::Error& error) {
    emitter.emit(StreamStderr,
                 prefixed("step " + std::to_string(step.index) + " could not start: " + error.text()));
    emitter.settle();
    return Result{.ExitCode = CannotStart};
  };

  auto script = writeScript(step);
  if (!script) return cannotStart(script.error());
  struct RemoveScript {
    std::string path;
    ~RemoveScript() { ::unlink(path.c_str()); }
  } removeScript{*script};

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return cannotStart(result::systemError("pipe", errno));
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return cannotStart(result::systemError("pipe", errno));
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return cannotStart(result::systemError("open /dev/null", errno));

  std::vector<std::string> args = ShellOptions;
  args.push_back(*script);
  ChildSpec spec{.path = Shell.empty() ? "/bin/bash" : Shell,
                 .args = std::move(args),
                 .env = environment(build),
                 .dir = workDir(),
                 .in = devNull.get(),
                 .out = outWrite.get(),
                 .err = errWrite.get(),
                 .ownGroup = true};
  const auto started = task::Clock::now();
  auto child = Child::start(spec);
  outWrite.reset();
  errWrite.reset();
  if (!child) return cannotStart(child.error());

  Pumps pumps(emitter, std::move(outRead), std::move(errRead));
  if (!pumps.ready()) {
    child->kill();
    return cannotStart(result::systemError("eventfd", errno));
  }
  pumps.start();

  Result res;
  const std::int64_t limitMs = std::clamp<std::int64_t>(step.timeoutMs, 0, kLongestTimeoutMs);
  const task::Context limited = ctx.withTimeout(std::chrono::milliseconds(limitMs));
  if (auto ended = child->waitEnded(limited); !ended) {
    if (ctx.done()) {
      res.Cancelled = true;
    } else {
      res.TimedOut = true;
    }
    child->kill();
    (void)child->waitEnded(task::Context());
  }
  res.Duration = task::Clock::now() - started;
  // Whatever the step left running in its group (a background server holding the pipe) goes too.
  child->kill();
  auto exited = child->wait();

  const auto grace = Grace > std::chrono::nanoseconds::zero() ? Grace : std::chrono::nanoseconds(OutputGrace);
  if (!pumps.waitEnded(grace)) {
    pumps.stop();
    (void)pumps.waitEnded(grace);
  }

  if (res.TimedOut) {
    emitter.emit(StreamStderr, prefixed("step " + std::to_string(step.index) + " timed out after " +
                                        std::to_string(step.timeoutMs) + " ms; its process group was killed"));
    res.ExitCode = Killed;
  } else if (res.Cancelled) {
    emitter.emit(StreamStderr, prefixed("step " + std::to_string(step.index) +
                                        " was stopped; its process group was killed"));
    res.ExitCode = Killed;
  } else if (!exited || exited->signal != 0) {
    res.ExitCode = Killed;
  } else {
    res.ExitCode = exited->code;
  }
  emitter.settle();
  return res;
}

}  // namespace nimbar::guest::provision
