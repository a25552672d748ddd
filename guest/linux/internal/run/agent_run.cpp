// The agent's run: the one configuration, the agent's start on a terminal or pipes, its output
// pumps and input task, the finish sequence that kills what it left behind, and signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/format.h"
#include "guest/linux/internal/run/env.h"
#include "guest/linux/internal/run/home_files.h"
#include "guest/linux/internal/run/runner.h"
#include "guest/linux/internal/run/system_files.h"

namespace nimbar::guest::run {

using result::Error;
using result::Result;
using result::Status;

namespace {

// Tells the agent's blocked readers and writer to give up: each waits on this as well as on its
// own descriptor.
class stopper {
 public:
  stopper() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void fire() {
    std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Waits until `fd` is ready for `events` or `stop` fires; false when stopped.
bool waitReady(int fd, short events, const stopper& stop) {
  pollfd p[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[1].revents != 0) return false;
    return true;
  }
}

Status writeStoppable(int fd, std::string_view data, const stopper& stop) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return result::errnoError(errno);
    if (!waitReady(fd, POLLOUT, stop)) return result::errnoError(ECANCELED);
  }
  return {};
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return result::errnoError(errno);
  return {};
}

}  // namespace

std::map<std::string, std::string> runEnvironment(const ConfigureRun& conf, const std::string& term) {
  std::map<std::string, std::string> env;
  env["HOME"] = conf.guestUser.home;
  env["USER"] = conf.guestUser.name;
  env["LOGNAME"] = conf.guestUser.name;
  env["SHELL"] = "/bin/bash";
  env["PATH"] = std::string(defaultPath);
  if (!term.empty()) env["TERM"] = term;
  for (const auto& [k, v] : conf.environment) env[k] = v;
  if (!conf.caCertificate.empty())
    for (auto name : caVariables) env[std::string(name)] = std::string(caBundle);
  return env;
}


// What the tasks of one started agent share; the finish task owns its end.
struct Runner::agentRun {
  std::unique_ptr<Process> proc;
  pid_t pid = 0;
  std::shared_ptr<UniqueFd> master;
  UniqueFd outRead, errRead;
  std::shared_ptr<UniqueFd> inWrite;  // the input pipe's write end, when stdin is a pipe
  std::shared_ptr<intake> input;
  stopper stopPumps, stopInput;
  std::mutex mu;
  std::condition_variable cv;
  int pumps = 0;
  bool inputDone = false;
  std::vector<std::thread> threads;
};

Status Runner::Configure(const ConfigureRun& m) {
  {
    std::lock_guard lock(mu_);
    if (st_ != stateNew) return Error::because(result::ErrRefused(), "configureRun was already received");
    st_ = stateConfiguring;
  }
  if (Status s = proto::guardedStatus([&] { HostControlMessage{m}.validate(); }); !s) return s;
  if (!cfg_.Host) return Error("this guest cannot set up a run");
  if (Status s = configure(cfg_.Root, *cfg_.Host, m, cfg_.Log); !s) return s;
  if (Status s = writeSystemFiles(cfg_.Root, 0, 0, m.systemFiles); !s) return s;
  auto files = homeFilesFor(m);
  if (Status s = WriteHomeFiles(underRoot(cfg_.Root, m.guestUser.home), static_cast<uid_t>(m.guestUser.uid),
                                static_cast<gid_t>(m.guestUser.gid), files);
      !s)
    return s;
  auto queue = std::make_shared<inputQueue>(cfg_.InputQueue);
  auto in = std::make_shared<intake>(queue, cfg_.InputQueue);
  std::lock_guard lock(mu_);
  conf_ = m;
  input_ = std::move(in);
  st_ = stateConfigured;
  return {};
}

bool Runner::configured() const {
  std::lock_guard lock(mu_);
  return st_ >= stateConfigured;
}

Status Runner::Start(const StartAgent& m) {
  ConfigureRun conf;
  {
    std::lock_guard lock(mu_);
    if (st_ == stateStarted || st_ == stateEnded)
      return Error::because(result::ErrRefused(), "the agent was already started");
    if (st_ != stateConfigured)
      return Error::because(result::ErrRefused(), "startAgent before a configureRun that worked");
    conf = *conf_;
    st_ = stateStarted;
  }
  Status s = proto::guardedStatus([&] { HostControlMessage{m}.validate(); });
  if (s) {
    {
      std::lock_guard lock(mu_);
      agentTerm_ = m.term;
    }
    s = start(m, conf);
  }
  if (!s) {
    std::shared_ptr<intake> in;
    {
      std::lock_guard lock(mu_);
      agentDone_ = true;
      in = input_;
    }
    if (in) in->close();
    return s;
  }
  openModeReports(static_cast<uid_t>(conf.guestUser.uid), static_cast<gid_t>(conf.guestUser.gid));
  return {};
}

Status Runner::start(const StartAgent& m, const ConfigureRun& conf) {
  const bool inTty = m.stdin == AgentStream::tty;
  const bool outTty = m.stdout == AgentStream::tty;
  const bool errTty = m.stderr == AgentStream::tty;
  const bool tty = inTty || outTty || errTty;
  auto env = runEnvironment(conf, tty ? m.term : std::string());
  auto program = resolveProgram(conf.argv.at(0), env["PATH"]);
  if (!program) return program.error();
  Groups groups = supplementaryGroups(cfg_.GroupFile, conf.guestUser.name, static_cast<gid_t>(conf.guestUser.gid));
  if (groups.error) return Error::context("read the groups", *groups.error);

  auto a = std::make_shared<agentRun>();
  UniqueFd slave;
  if (tty) {
    if (!cfg_.Terminals) return Error::context("open a terminal", Error("this guest has no terminals"));
    auto pty = cfg_.Terminals->Open(static_cast<std::uint16_t>(m.rows), static_cast<std::uint16_t>(m.columns),
                                    static_cast<uid_t>(conf.guestUser.uid), static_cast<gid_t>(conf.guestUser.gid));
    if (!pty) return Error::context("open a terminal", pty.error());
    a->master = std::make_shared<UniqueFd>(std::move(pty->master));
    slave = std::move(pty->slave);
    if (Status s = setNonBlocking(a->master->get()); !s) return s;
  }
  UniqueFd inRead, outWrite, errWrite;
  auto makePipe = [](UniqueFd& r, UniqueFd& w) -> Status {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result::systemError("pipe", errno);
    r = UniqueFd(fds[0]);
    w = UniqueFd(fds[1]);
    return {};
  };
  if (!inTty) {
    UniqueFd w;
    if (Status s = makePipe(inRead, w); !s) return s;
    if (Status s = setNonBlocking(w.get()); !s) return s;
    a->inWrite = std::make_shared<UniqueFd>(std::move(w));
  }
  if (!outTty)
    if (Status s = makePipe(a->outRead, outWrite); !s) return s;
  if (!errTty)
    if (Status s = makePipe(a->errRead, errWrite); !s) return s;
  for (int fd : {a->outRead.get(), a->errRead.get()})
    if (fd >= 0)
      if (Status s = setNonBlocking(fd); !s) return s;

  Spec spec;
  spec.Path = *program;
  spec.Argv = conf.argv;
  spec.Dir = underRoot(cfg_.Root, conf.workingFolder);
  spec.Env = environList(env);
  spec.Stdin = inTty ? slave.get() : inRead.get();
  spec.Stdout = outTty ? slave.get() : outWrite.get();
  spec.Stderr = errTty ? slave.get() : errWrite.get();
  spec.Cred = Cred{static_cast<std::uint32_t>(conf.guestUser.uid), static_cast<std::uint32_t>(conf.guestUser.gid),
                   std::vector<std::uint32_t>(groups.ids.begin(), groups.ids.end())};
  spec.Setctty = tty;
  spec.Ctty = inTty ? 0 : outTty ? 1 : 2;
  auto proc = cfg_.Spawner->Start(spec);
  slave.reset();
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (!proc) return Error::context("start " + conf.argv.at(0), proc.error());
  a->proc = std::move(*proc);
  a->pid = a->proc->Pid();
  {
    std::lock_guard lock(mu_);
    pgid_ = a->pid;
    master_ = a->master;
    a->input = input_;
  }
  cfg_.Log("agent started as pid " + std::to_string(a->pid));

  auto pump = [this, a](int fd, std::uint8_t type) {
    std::string buf(pumpBuffer, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        if (!hub_->push(type, Bytes(reinterpret_cast<const std::byte*>(buf.data()), reinterpret_cast<const std::byte*>(buf.data()) + n))) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && waitReady(fd, POLLIN, a->stopPumps)) continue;
      break;  // end of file, a hang-up on the terminal (EIO), or told to stop
    }
    std::lock_guard lock(a->mu);
    --a->pumps;
    a->cv.notify_all();
  };
  std::vector<std::pair<int, std::uint8_t>> readers;
  if (a->master) readers.emplace_back(a->master->get(), TerminalFrameType::data);
  if (a->outRead) readers.emplace_back(a->outRead.get(), TerminalFrameType::data);
  if (a->errRead) readers.emplace_back(a->errRead.get(), TerminalFrameType::stderr);
  for (auto [fd, type] : readers) {
    {
      std::lock_guard lock(a->mu);
      ++a->pumps;
    }
    a->threads.emplace_back(pump, fd, type);
  }

  a->threads.emplace_back([a, inTty] {
    std::shared_ptr<UniqueFd> target = inTty ? a->master : a->inWrite;
    if (a->input && target) {
      a->input->queue()->run(
          [&](std::string_view chunk) { return writeStoppable(target->get(), chunk, a->stopInput); },
          [&] {
            if (inTty) (void)writeStoppable(target->get(), std::string_view(&eot, 1), a->stopInput);
            else a->inWrite->reset();
          });
    }
    if (a->inWrite) a->inWrite->reset();
    std::lock_guard lock(a->mu);
    a->inputDone = true;
    a->cv.notify_all();
  });
  // The runner stays until its agent has finished: the finish task joins the agent's tasks.
  std::thread([self = shared_from_this(), a] { self->finish(a); }).detach();
  return {};
}

void Runner::finish(std::shared_ptr<agentRun> a) {
  // The agent stays uncollected until its group and session are killed: its zombie keeps the
  // group and session ids from passing to another process meanwhile.
  auto* live = dynamic_cast<execProcess*>(a->proc.get());
  if (live != nullptr) {
    if (Status s = live->WaitExited(); !s) cfg_.Log("waiting for the agent failed: " + s.error().text());
  }
  Result<ExitStatus> status = ExitStatus{};
  if (live == nullptr) status = a->proc->Wait();
  {
    std::unique_lock lock(mu_);
    pgid_ = 0;
    agentDone_ = true;
    signalled_.wait(lock, [&] { return signalling_ == 0; });
  }
  (void)cfg_.Kill(a->pid, SIGKILL);
  killSession(a->pid);
  if (live != nullptr) status = a->proc->Wait();
  if (!status) {
    cfg_.Log("waiting for the agent failed: " + status.error().text());
    status = ExitStatus{};
  }
  if (a->input) a->input->close();
  a->stopInput.fire();

  auto pumpsEnded = [&](Duration wait) {
    std::unique_lock lock(a->mu);
    return a->cv.wait_for(lock, wait, [&] { return a->pumps == 0; });
  };
  if (!pumpsEnded(cfg_.DrainWait)) {
    cfg_.Log("agent output did not end in " + result::duration(cfg_.DrainWait) + "; the rest is dropped");
    a->stopPumps.fire();
    if (!pumpsEnded(cfg_.ExitWait)) {
      cfg_.Log("the host did not take the held output in " + result::duration(cfg_.ExitWait) + "; it is dropped");
      hub_->shutdown();
      std::unique_lock lock(a->mu);
      a->cv.wait(lock, [&] { return a->pumps == 0; });
    }
  }
  {
    std::unique_lock lock(a->mu);
    a->cv.wait(lock, [&] { return a->inputDone; });
  }
  for (auto& t : a->threads) t.join();
  a->outRead.reset();
  a->errRead.reset();
  {
    std::lock_guard lock(mu_);
    master_.reset();
  }
  a->master.reset();

  hub_->finish(status->Code, status->Signal);
  if (!hub_->waitExitWritten(cfg_.ExitWait))
    cfg_.Log("the exit frame did not reach the host in " + result::duration(cfg_.ExitWait));
  closeModeReports();
  ExitFunc cb;
  {
    std::lock_guard lock(mu_);
    st_ = stateEnded;
    cb = onExit_;
  }
  if (cb) cb(AgentExited{status->Code, status->Signal});
}

void Runner::killSession(pid_t sid) {
  if (sid < 2) return;
  if (Status s = cfg_.Sessions->KillSession(sid); !s)
    cfg_.Log("killing the agent's session failed: " + s.error().text());
}

Status Runner::Signal(RunSignal name) { return signal(signalNumber(name), true); }

Status Runner::signal(int sig, bool all) {
  pid_t pgid;
  std::shared_ptr<UniqueFd> master;
  {
    std::lock_guard lock(mu_);
    pgid = pgid_;
    master = master_;
    if (pgid >= 2) ++signalling_;
  }
  if (pgid < 2) return Error("no agent is running");
  std::vector<pid_t> targets{pgid};
  if (master && cfg_.Terminals) {
    auto fg = cfg_.Terminals->Foreground(master->get());
    if (fg && *fg >= 2) {
      if (!all) targets = {*fg};
      else if (*fg != pgid) targets.push_back(*fg);
    }
  }
  Status first;
  for (pid_t t : targets) {
    Status s = cfg_.Kill(t, sig);
    if (!s && first) first = s;
  }
  {
    std::lock_guard lock(mu_);
    --signalling_;
  }
  signalled_.notify_all();
  return first;
}

void Runner::Stop() {
  closeModeReports();
  endShells();
  endForwards();
  pid_t pgid;
  {
    std::lock_guard lock(mu_);
    pgid = pgid_;
  }
  if (signal(SIGKILL, true)) cfg_.Log("agent killed for poweroff");
  killSession(pgid);
}

}  // namespace nimbar::guest::run
