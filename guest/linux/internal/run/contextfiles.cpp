#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/result/format.h"
#include "guest/linux/internal/run/context.h"
#include "guest/linux/internal/run/env.h"
#include "guest/linux/internal/run/runner.h"
#include "kit/io/atomic_file.h"

namespace nimbar::guest::run {
namespace {

using namespace std::chrono_literals;
using result::Error;
using result::Result;

constexpr Duration kDefaultContextWait = 5s;

std::string ownProgram() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

// What the three helpers of one child deliver, under one lock.
struct deliveries {
  std::mutex mu;
  std::condition_variable cv;
  bool outputDone = false;
  std::string output;
  bool exitDone = false;
  Result<ExitStatus> exit = ExitStatus{};
};

// Reads the answer pipe to its end, keeping one byte more than the limit so "too much" shows;
// `stop` (an eventfd) ends it early.
void readAnswer(int fd, int stop, deliveries& d) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t keep = std::min(static_cast<std::size_t>(n), ContextOutputBytes + 1 - out.size());
    out.append(buf, keep);
    if (out.size() > ContextOutputBytes) break;
  }
  std::lock_guard lock(d.mu);
  d.output = std::move(out);
  d.outputDone = true;
  d.cv.notify_all();
}

std::string exitText(const Result<ExitStatus>& exit) {
  ExitStatus s = exit.ok() ? *exit : ExitStatus{};
  std::string text = "{Code:" + std::to_string(s.Code) + " Signal:" + std::to_string(s.Signal) + "} ";
  return text + (exit.ok() ? "<nil>" : exit.error().text());
}

bool validAnswer(const GuestControlMessage& m) {
  return proto::guardedStatus([&] { m.validate(); }).ok();
}

}  // namespace

std::optional<std::string> Runner::runContextChild(const ConfigureRun& conf, const contextChildRequest& request) {
  const std::string& op = request.op;
  std::string program = cfg_.ContextProgram.empty() ? ownProgram() : cfg_.ContextProgram;
  if (program.empty()) {
    cfg_.Log("context " + op + ": " + result::systemError("readlink /proc/self/exe", errno).text());
    return std::nullopt;
  }
  Groups groups = supplementaryGroups(cfg_.GroupFile, conf.guestUser.name, static_cast<gid_t>(conf.guestUser.gid));
  if (groups.error) {
    cfg_.Log("context " + op + ": groups: " + groups.error->text());
    return std::nullopt;
  }
  std::string encoded = encodeContextRequest(request);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd outRead(out[0]), outWrite(out[1]);
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull) return std::nullopt;
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return std::nullopt;
  // The request goes into the pipe before the child exists: it is far below a pipe's capacity,
  // and a child that ends without reading it can then never turn the write into a SIGPIPE.
  if (io::writeAll(inWrite.get(), encoded) != 0) return std::nullopt;
  inWrite.reset();

  Spec spec;
  spec.Path = program;
  spec.Argv = {"nimbar-guest", "context-read"};
  spec.Dir = "/";
  spec.Env = std::vector<std::string>{};
  spec.Stdin = inRead.get();
  spec.Stdout = outWrite.get();
  spec.Stderr = devNull.get();  // the child writes nothing there
  Cred cred{static_cast<std::uint32_t>(conf.guestUser.uid), static_cast<std::uint32_t>(conf.guestUser.gid), {}};
  for (gid_t g : groups.ids) cred.Groups.push_back(g);
  spec.Cred = cred;
  auto started = cfg_.Spawner->Start(spec);
  inRead.reset();
  outWrite.reset();
  devNull.reset();
  if (!started) {
    cfg_.Log("context " + op + ": cannot start the child: " + started.error().text());
    return std::nullopt;
  }
  std::shared_ptr<Process> child(std::move(*started));
  const pid_t pgid = child->Pid();

  auto d = std::make_shared<deliveries>();
  std::thread reader([fd = outRead.get(), s = stop.get(), d] { readAnswer(fd, s, *d); });
  std::thread waiter([child, d] {
    auto exit = child->Wait();
    std::lock_guard lock(d->mu);
    d->exit = std::move(exit);
    d->exitDone = true;
    d->cv.notify_all();
  });

  bool usable = true;
  auto kill = [&](const char* why, std::unique_lock<std::mutex>& lock) {
    if (usable) cfg_.Log("context " + op + ": the child " + why + ", killed");
    usable = false;
    if (!d->exitDone) {
      lock.unlock();
      (void)cfg_.Kill(pgid, SIGKILL);
      lock.lock();
    }
  };
  const Duration wait = cfg_.ContextWait > Duration::zero() ? cfg_.ContextWait : kDefaultContextWait;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool timerLive = true;
  bool outputHandled = false;
  std::unique_lock lock(d->mu);
  auto news = [&] { return (d->outputDone && !outputHandled) || (d->outputDone && d->exitDone); };
  while (!(d->outputDone && d->exitDone)) {
    if (timerLive && !d->cv.wait_until(lock, deadline, news)) {
      timerLive = false;
      kill("ran too long", lock);
      std::uint64_t one = 1;
      (void)!::write(stop.get(), &one, sizeof one);  // the reader stops at once
      continue;
    }
    if (!timerLive) d->cv.wait(lock, news);
    if (d->outputDone && !outputHandled) {
      outputHandled = true;
      if (d->output.size() > ContextOutputBytes) kill("wrote too much", lock);
    }
  }
  std::string output = std::move(d->output);
  Result<ExitStatus> exit = d->exit;
  lock.unlock();
  reader.join();
  waiter.join();
  if (!usable) return std::nullopt;
  if (!exit.ok() || exit->Code != 0 || exit->Signal != 0) {
    cfg_.Log("context " + op + ": the child ended with " + exitText(exit));
    return std::nullopt;
  }
  return output;
}

GuestControlMessage Runner::contextChild(std::int64_t requestId, bool read, const ConfigureRun& conf,
                                         const contextChildRequest& request) {
  GuestControlMessage failure = read ? GuestControlMessage{ContextData{requestId, ContextStatus::failed, 0, {}, false}}
                                     : GuestControlMessage{ContextListed{requestId, ContextStatus::failed, {}}};
  auto output = runContextChild(conf, request);
  if (!output) return failure;
  auto answer = decodeContextChild(*output);
  if (!answer) {
    cfg_.Log("context " + request.op + ": the child's answer: " + answer.error().text());
    return failure;
  }
  auto status = enumFrom<ContextStatus>(answer->status);
  GuestControlMessage m;
  if (read) {
    if (!answer->files.empty()) return failure;
    m.message = ContextData{requestId, status.value_or(ContextStatus::failed), answer->size, toBytes(answer->data),
                            answer->truncated};
  } else {
    if (answer->size != 0 || !answer->data.empty() || answer->truncated) return failure;
    ContextListed listed{requestId, status.value_or(ContextStatus::failed), {}};
    if (status == ContextStatus::ok) {
      bool shaped = request.folder ? std::all_of(answer->files.begin(), answer->files.end(),
                                                 [](const contextChildFile& f) { return !f.name.empty(); })
                                   : answer->files.size() == 1 && answer->files[0].name.empty();
      if (!shaped) return failure;
    }
    for (const auto& f : answer->files) listed.files.push_back({f.name, f.size});
    m.message = std::move(listed);
  }
  if (!status || !validAnswer(m)) {
    auto check = proto::guardedStatus([&] { m.validate(); });
    cfg_.Log("context " + request.op + ": the child's answer: " +
             (status ? check.error().text() : "unknown status " + result::quote(answer->status)));
    return failure;
  }
  return m;
}

void Runner::Context(const proto::HostControl& message, AnswerFunc answer) {
  const auto* list = std::get_if<ContextList>(&message);
  const auto* read = std::get_if<ContextRead>(&message);
  if (list == nullptr && read == nullptr) return;
  const std::int64_t requestId = list ? list->request : read->request;
  const std::string& entry = list ? list->entry : read->entry;
  auto reply = [&](ContextStatus status) {
    if (read)
      answer(GuestControlMessage{ContextData{requestId, status, 0, {}, false}});
    else
      answer(GuestControlMessage{ContextListed{requestId, status, {}}});
  };
  ConfigureRun conf;
  RunContextFile file;
  {
    std::unique_lock lock(mu_);
    if (st_ == stateNew || st_ == stateConfiguring || !conf_) {
      lock.unlock();
      return reply(ContextStatus::notFound);
    }
    auto it = std::find_if(conf_->contextFiles.begin(), conf_->contextFiles.end(),
                           [&](const RunContextFile& f) { return f.id == entry; });
    if (it == conf_->contextFiles.end()) {
      lock.unlock();
      return reply(ContextStatus::notFound);
    }
    if (contextBusy_) {
      lock.unlock();
      return reply(ContextStatus::failed);
    }
    contextBusy_ = true;
    conf = *conf_;
    file = *it;
  }
  contextChildRequest request;
  request.base = underRoot(cfg_.Root, file.base == RunContextBase::workspace ? conf.mountPath : conf.guestUser.home);
  request.path = file.path;
  request.folder = file.folder;
  request.op = read ? "read" : "list";
  request.index = read ? read->index : 0;
  std::thread([self = shared_from_this(), requestId, isRead = read != nullptr, conf = std::move(conf), request,
               answer = std::move(answer)] {
    GuestControlMessage m = self->contextChild(requestId, isRead, conf, request);
    {
      std::lock_guard lock(self->mu_);
      self->contextBusy_ = false;
    }
    answer(m);
  }).detach();
}

}  // namespace nimbar::guest::run
