#include "guest/linux/internal/provision/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guest/linux/internal/provision/child.h"

namespace nimbar::guest::provision {
namespace {

std::string_view trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

struct Pipe {
  UniqueFd read, write;
};

result::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result::systemError("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

const char* signalName(int sig) {
  // Go's wording of a death by a signal, which the guest's logs have always shown.
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    default: return nullptr;
  }
}

}  // namespace

result::Error exitError(int code, std::string output) {
  std::string text = "exit status " + std::to_string(code) + ": " + std::string(trimBlanks(output));
  return result::Error::withDetail(std::move(text), std::make_shared<ExitError>(code, std::move(output)));
}

std::string commandLine(std::string_view name, const std::vector<std::string>& args) {
  std::string line(name);
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

result::Result<std::string> Command::Run(const task::Context& ctx, const std::string& name,
                                         const std::vector<std::string>& args) {
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return result::systemError("open /dev/null", errno);
  auto out = makePipe();
  if (!out) return out.error();
  std::optional<Pipe> err;
  if (!Combined) {
    auto e = makePipe();
    if (!e) return e.error();
    err = std::move(*e);
  }
  ChildSpec spec;
  spec.path = name;
  spec.args = args;
  spec.in = devNull.get();
  spec.out = out->write.get();
  spec.err = Combined ? out->write.get() : err->write.get();
  auto child = Child::start(spec);
  out->write.reset();
  if (err) err->write.reset();
  if (!child) return child.error();

  std::string stdoutText;
  std::string stderrText;
  std::optional<result::Error> cancelled;
  int open = err ? 2 : 1;
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err ? err->read.get() : -1, POLLIN, 0}};
  char buffer[65536];
  while (open > 0) {
    auto ready = ctx.poll(std::span<pollfd>(fds, 2));
    if (!ready) {
      // The context ended: kill the tool and stop reading; its output is of no use now.
      cancelled = ready.error();
      child->kill();
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? stdoutText : stderrText).append(buffer, static_cast<std::size_t>(n));
    }
  }
  auto ended = child->wait();
  if (cancelled) return *cancelled;
  if (!ended) return ended.error();
  if (ended->signal != 0) {
    const char* word = signalName(ended->signal);
    return result::Error("signal: " + (word ? std::string(word) : "signal " + std::to_string(ended->signal)));
  }
  if (ended->code != 0) return exitError(ended->code, Combined ? stdoutText : stderrText);
  return stdoutText;
}

}  // namespace nimbar::guest::provision
