// Extra login shells beside the agent's terminal: admitted up to eight at a time, each on a
// terminal of its own, ended when it exits, when its host goes or when the run ends. A shell's
// exit is seen before it is collected, so its ids cannot pass to another process while its group
// and session are still being signalled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "guest/linux/internal/proto/terminal.h"
#include "guest/linux/internal/result/format.h"
#include "guest/linux/internal/run/close_on_stop.h"
#include "guest/linux/internal/run/env.h"
#include "kit/io/atomic_file.h"
#include "guest/linux/internal/run/runner.h"

namespace nimbar::guest::run {

using result::Error;
using result::Status;

namespace {

// A one-shot signal that several tasks may wait on.
class event {
 public:
  void fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

std::uint16_t clampSize(std::int64_t v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 1, MaxShellSize)); }

}  // namespace

struct Runner::shell {
  std::shared_ptr<link::Conn> c;
  std::shared_ptr<UniqueFd> master;
  std::unique_ptr<Process> proc;
  pid_t pid = 0;
  event ended, reap, exited, kill, finished, outputDone, hostGone;
  ExitStatus status;
  std::mutex writeMu;

  // Waits for the first of the events given, at most `wait` (none: without limit); which fired.
  std::mutex mu;
  std::condition_variable cv;
  void poke() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

std::optional<std::string> Runner::admitShell() {
  {
    std::lock_guard lock(mu_);
    if (st_ < stateConfigured) return std::string(shellNotReady);
    if (agentDone_) return std::string(shellAgentEnded);
  }
  std::lock_guard lock(shells_.mu);
  if (shells_.closed) return std::string(shellRunEnding);
  if (shells_.count >= MaxShells) return std::string(shellTooMany);
  ++shells_.count;
  return std::nullopt;
}

void Runner::releaseShell() {
  std::lock_guard lock(shells_.mu);
  --shells_.count;
}

void Runner::refuseShell(link::Conn& c, const std::string& reason) {
  cfg_.Log("shell channel: refused: " + reason.substr(0, reason.size() - 2));
  auto wire = proto::MarshalTerminalFrame(TerminalFrame::stderrOutput(Bytes(
      reinterpret_cast<const std::byte*>(reason.data()), reinterpret_cast<const std::byte*>(reason.data()) + reason.size())));
  if (wire) (void)c.write(*wire, cfg_.ShellWriteWait);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> Runner::shellFirstFrame(link::Conn& c, proto::Reader& reader) {
  firstFrameTimer timer(c, cfg_.ShellFirstFrameWait);
  auto frame = reader.readFrame();
  if (!timer.stop()) {
    cfg_.Log("shell channel: no first frame in " + result::duration(cfg_.ShellFirstFrameWait) + "; connection closed");
    return std::nullopt;
  }
  if (!frame) {
    if (!frame.error().is(result::ErrEndOfStream()))
      cfg_.Log("shell channel: closed before the first frame: " + frame.error().text());
    return std::nullopt;
  }
  auto decoded = proto::DecodeTerminalFrame(*frame, TerminalDirection::toGuest);
  if (!decoded) {
    cfg_.Log("shell channel: refused the first frame, connection closed: " + decoded.error().text());
    return std::nullopt;
  }
  auto* size = std::get_if<TerminalFrame::Resize>(&decoded->value());
  if (size == nullptr) {
    cfg_.Log("shell channel: the first frame is not a resize; connection closed");
    return std::nullopt;
  }
  return std::pair{clampSize(size->rows), clampSize(size->columns)};
}

std::variant<std::shared_ptr<Runner::shell>, std::string> Runner::startShell(std::shared_ptr<link::Conn> c,
                                                                             std::uint16_t rows, std::uint16_t cols) {
  // The set's lock is held while the process starts, so endShells cannot miss this shell.
  std::lock_guard set(shells_.mu);
  if (shells_.closed) return std::string(shellRunEnding);
  ConfigureRun conf;
  std::string term;
  {
    std::lock_guard lock(mu_);
    if (agentDone_) return std::string(shellAgentEnded);
    conf = *conf_;
    term = agentTerm_;
  }
  auto env = runEnvironment(conf, term.empty() ? "xterm-256color" : term);
  const auto uid = static_cast<uid_t>(conf.guestUser.uid);
  const auto gid = static_cast<gid_t>(conf.guestUser.gid);
  Groups groups = supplementaryGroups(cfg_.GroupFile, conf.guestUser.name, gid);
  if (groups.error) {
    cfg_.Log("shell channel: read the groups: " + groups.error->text());
    return std::string(shellCouldNotStart);
  }
  if (!cfg_.Terminals) {
    cfg_.Log("shell channel: open a terminal: this guest has no terminals");
    return std::string(shellCouldNotStart);
  }
  auto pty = cfg_.Terminals->Open(rows, cols, uid, gid);
  if (!pty) {
    cfg_.Log("shell channel: open a terminal: " + pty.error().text());
    return std::string(shellCouldNotStart);
  }
  Spec spec;
  spec.Path = "/bin/bash";
  spec.Argv = {"bash", "-l"};
  spec.Dir = underRoot(cfg_.Root, conf.workingFolder);
  spec.Env = environList(env);
  spec.Stdin = spec.Stdout = spec.Stderr = pty->slave.get();
  spec.Cred = Cred{uid, gid, std::vector<std::uint32_t>(groups.ids.begin(), groups.ids.end())};
  spec.Setctty = true;
  spec.Ctty = 0;
  auto proc = cfg_.Spawner->Start(spec);
  pty->slave.reset();
  if (!proc) {
    cfg_.Log("shell channel: start the shell: " + proc.error().text());
    return std::string(shellCouldNotStart);
  }
  auto s = std::make_shared<shell>();
  s->c = std::move(c);
  s->master = std::make_shared<UniqueFd>(std::move(pty->master));
  s->proc = std::move(*proc);
  s->pid = s->proc->Pid();
  shells_.open.insert(s);
  cfg_.Log("shell started as pid " + std::to_string(s->pid) + ", " + std::to_string(rows) + " rows, " +
           std::to_string(cols) + " columns");
  return s;
}

void Runner::Shell(const task::Context& ctx, std::shared_ptr<link::Conn> c) {
  closeOnStop watch(ctx);
  watch.add(c);
  if (auto reason = admitShell()) {
    refuseShell(*c, *reason);
    c->close();
    return;
  }
  struct release {
    Runner* r;
    ~release() { r->releaseShell(); }
  } released{this};
  proto::Reader reader = proto::Reader::terminal(*c);
  auto size = shellFirstFrame(*c, reader);
  if (!size) {
    c->close();
    return;
  }
  auto started = startShell(c, size->first, size->second);
  if (auto* reason = std::get_if<std::string>(&started)) {
    refuseShell(*c, *reason);
    c->close();
    return;
  }
  serveShell(std::get<std::shared_ptr<shell>>(started), reader);
  c->close();
}

void Runner::serveShell(const std::shared_ptr<shell>& s, proto::Reader& reader) {
  const std::string tag = "shell " + std::to_string(s->pid);
  auto poke = [s](event& e) {
    e.fire();
    s->poke();
  };
  auto killSessionOf = [&] {
    if (s->exited.fired()) return;
    if (Status st = cfg_.Sessions->KillSession(s->pid); !st) cfg_.Log(tag + ": killing the session failed: " + st.error().text());
  };
  auto send = [&](const TerminalFrame& f) -> Status {
    auto wire = proto::MarshalTerminalFrame(f);
    if (!wire) return wire.error();
    std::lock_guard lock(s->writeMu);
    return s->c->write(*wire, cfg_.ShellWriteWait);
  };

  std::thread killWatcher([&, s] {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->finished.fired() || s->kill.fired(); });
    lock.unlock();
    if (s->kill.fired()) s->c->close();
  });
  std::thread waiter([&, s] {
    if (auto* live = dynamic_cast<execProcess*>(s->proc.get())) {
      if (Status st = live->WaitExited(); !st) {
        cfg_.Log(tag + ": wait without collecting: " + st.error().text());
      } else {
        poke(s->ended);
        s->reap.wait();
      }
    }
    auto status = s->proc->Wait();
    if (!status) cfg_.Log(tag + ": wait: " + status.error().text());
    s->status = status ? *status : ExitStatus{};
    poke(s->ended);
    poke(s->exited);
  });
  std::thread pump([&, s] {
    std::string buf(pumpBuffer, '\0');
    for (;;) {
      ssize_t n = ::read(s->master->get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Status st = send(TerminalFrame::data(Bytes(reinterpret_cast<const std::byte*>(buf.data()),
                                                 reinterpret_cast<const std::byte*>(buf.data()) + n)));
      if (!st) {
        cfg_.Log(tag + ": the host takes no output: " + st.error().text() + "; the shell is dropped");
        s->c->close();
        break;
      }
    }
    poke(s->outputDone);
  });
  std::thread input([&, s] {
    bool failed = false;
    for (;;) {
      auto frame = reader.readFrame();
      if (!frame) {
        const auto& e = frame.error();
        if (!e.is(result::ErrEndOfStream()) && !e.is(task::ErrCanceled()))
          cfg_.Log(tag + ": connection closed: " + e.text());
        break;
      }
      auto f = proto::DecodeTerminalFrame(*frame, TerminalDirection::toGuest);
      if (!f) {
        cfg_.Log(tag + ": refused a frame, connection closed: " + f.error().text());
        s->c->close();
        break;
      }
      if (failed) continue;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            int m = s->master->get();
            if constexpr (std::is_same_v<T, TerminalFrame::Data>) {
              failed = io::writeAll(m, std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size())) != 0;
            } else if constexpr (std::is_same_v<T, TerminalFrame::EndOfInput>) {
              failed = io::writeAll(m, std::string_view(&eot, 1)) != 0;
            } else if constexpr (std::is_same_v<T, TerminalFrame::Resize>) {
              if (Status st = cfg_.Terminals->Resize(m, clampSize(v.rows), clampSize(v.columns)); !st)
                cfg_.Log(tag + ": resize failed: " + st.error().text());
            } else if constexpr (std::is_same_v<T, TerminalFrame::Signal>) {
              int sig = signalNumber(v.signal);
              auto fg = cfg_.Terminals->Foreground(m);
              if (!fg || *fg <= 1) {
                cfg_.Log(tag + ": signal " + std::to_string(sig) + ": no foreground group");
              } else if (Status st = cfg_.Kill(*fg, sig); !st) {
                cfg_.Log(tag + ": signal " + std::to_string(sig) + ": " + st.error().text());
              }
            }
          },
          f->value());
    }
    poke(s->hostGone);
  });

  auto killNow = [&] {
    if (!s->exited.fired()) (void)cfg_.Kill(s->pid, SIGKILL);
    killSessionOf();
    std::unique_lock lock(s->mu);
    if (!s->cv.wait_for(lock, std::chrono::seconds(1), [&] { return s->ended.fired(); }))
      cfg_.Log(tag + ": not ended " + result::duration(std::chrono::seconds(1)) + " after SIGKILL");
  };
  enum { byKill, byHost, byExit } first;
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->kill.fired() || s->hostGone.fired() || s->ended.fired(); });
    first = s->kill.fired() ? byKill : s->hostGone.fired() ? byHost : byExit;
  }
  if (first == byKill) {
    s->c->close();
    killNow();
    cfg_.Log(tag + ": ended for the end of the run");
  } else if (first == byHost) {
    s->c->close();
    if (!s->ended.fired()) {
      if (!s->exited.fired()) {
        if (Status st = cfg_.Kill(s->pid, SIGHUP); !st) cfg_.Log(tag + ": SIGHUP: " + st.error().text());
        if (auto* ps = dynamic_cast<ProcSessions*>(cfg_.Sessions.get())) ps->hangUpSession(s->pid);
      }
      bool endedInTime;
      {
        std::unique_lock lock(s->mu);
        endedInTime = s->cv.wait_for(lock, cfg_.ShellHangupWait, [&] { return s->ended.fired() || s->kill.fired(); }) &&
                      !s->kill.fired();
      }
      if (endedInTime) killSessionOf();
      else killNow();
    } else {
      killSessionOf();
    }
    cfg_.Log(tag + ": the connection ended; the shell was ended");
  } else {
    killSessionOf();
    {
      std::unique_lock lock(s->mu);
      if (!s->cv.wait_for(lock, cfg_.DrainWait, [&] { return s->outputDone.fired() || s->kill.fired(); }))
        cfg_.Log(tag + ": output did not end in " + result::duration(cfg_.DrainWait) + "; the rest is dropped");
    }
  }
  // A pump blocked in a read of the master wakes when the terminal hangs up; past that, the
  // descriptor goes with the last user.
  if (!s->outputDone.fired()) ::shutdown(s->master->get(), SHUT_RDWR);  // a socket pair in tests
  if (!s->outputDone.fired()) killSessionOf();
  if (first == byExit) {
    s->outputDone.wait();
    poke(s->reap);
    s->exited.wait();
    if (Status st = send(TerminalFrame::exit(s->status.Code, s->status.Signal)); !st)
      cfg_.Log(tag + ": exit frame: " + st.error().text());
    (void)s->c->shutdownWrite();
    s->c->close();
    cfg_.Log(tag + " ended: code " + std::to_string(s->status.Code) + ", signal " + std::to_string(s->status.Signal));
  }
  poke(s->reap);
  s->outputDone.wait();
  s->hostGone.wait();
  waiter.join();
  pump.join();
  input.join();
  {
    std::lock_guard lock(shells_.mu);
    shells_.open.erase(s);
  }
  poke(s->finished);
  killWatcher.join();
}

void Runner::endShells() {
  std::vector<std::shared_ptr<shell>> snapshot;
  {
    std::lock_guard lock(shells_.mu);
    shells_.closed = true;
    snapshot.assign(shells_.open.begin(), shells_.open.end());
  }
  for (auto& s : snapshot) {
    s->kill.fire();
    s->poke();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    auto& s = snapshot[i];
    std::unique_lock lock(s->mu);
    if (!s->cv.wait_until(lock, deadline, [&] { return s->finished.fired(); })) {
      cfg_.Log(std::to_string(snapshot.size() - i) + " shells did not end in time");
      return;
    }
  }
  if (!snapshot.empty()) cfg_.Log(std::to_string(snapshot.size()) + " shells ended");
}

}  // namespace nimbar::guest::run
