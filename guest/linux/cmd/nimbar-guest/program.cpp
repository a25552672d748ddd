#include "guest/linux/cmd/nimbar-guest/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "guest/linux/cmd/nimbar-guest/wiring.h"
#include "guest/linux/internal/hook/capoutput.h"
#include "guest/linux/internal/link/guest_link.h"
#include "guest/linux/internal/run/context.h"

#ifndef NIMBAR_VERSION
#define NIMBAR_VERSION "0.0.0"
#endif

namespace nimbar::guest::cmd {
namespace {

bool is(std::span<const std::string_view> args, std::initializer_list<std::string_view> words) {
  if (args.size() != words.size()) return false;
  std::size_t i = 0;
  for (const auto w : words)
    if (args[i++] != w) return false;
  return true;
}

void closeAll(std::map<std::uint32_t, std::unique_ptr<link::Listener>>& table) {
  for (auto& [port, l] : table)
    if (l) l->close();
}

// The guest link's binder, opened on first use so a failure is the first listener's failure.
class LazyLink {
 public:
  explicit LazyLink(std::function<result::Result<UniqueFd>()> open) : open_(std::move(open)) {}
  ~LazyLink() {
    if (link_) link_->stop();
  }
  result::Result<std::unique_ptr<link::Listener>> listen(std::uint32_t port) {
    std::lock_guard lock(mu_);
    if (!link_) {
      auto fd = open_();
      if (!fd) return fd.error();
      auto l = link::GuestLink::start(std::move(*fd));
      if (!l) return l.error();
      link_ = std::move(*l);
    }
    return link_->listen(port);
  }

 private:
  std::function<result::Result<UniqueFd>()> open_;
  std::mutex mu_;
  std::unique_ptr<link::GuestLink> link_;
};

}  // namespace

std::string_view version() noexcept { return NIMBAR_VERSION; }

void Console::line(std::string_view text) {
  std::string l = std::string(kProgramName) + ": ";
  l += text;
  l += '\n';
  raw(l);
}

void Console::raw(std::string_view text) {
  std::lock_guard lock(mu_);
  out_ << text << std::flush;
}

Getenv processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

int serve(const task::Context& stop, Settings s, std::ostream& out, std::ostream& err) {
  Console console(out);
  console.raw(std::string(kProgramName) + " " + std::string(version()) + "\n");
  if (!s.listen || !s.isHost) {
    err << kProgramName << ": this build has no vsock listener\n";
    return 1;
  }
  std::function<void()> unprepare = s.prepare ? s.prepare(stop, console) : std::function<void()>();
  auto finish = [&] {
    if (unprepare) unprepare();
  };
  std::map<std::uint32_t, std::unique_ptr<link::Listener>> table;
  for (const auto port : s.ports) {
    auto l = s.listen(port);
    if (!l) {
      closeAll(table);
      finish();
      err << kProgramName << ": cannot listen on vsock port " << port << ": " << l.error().text() << "\n";
      return 1;
    }
    table[port] = std::move(*l);
  }
  const task::Context serving = stop.child();
  agent::Config cfg = s.config ? s.config(console, serving) : agent::Config{};
  cfg.IsHost = s.isHost;
  auto a = agent::Agent::New(std::move(cfg));
  if (!a) {
    closeAll(table);
    finish();
    err << kProgramName << ": " << a.error().text() << "\n";
    return 1;
  }
  auto st = (*a)->Serve(serving, std::move(table));
  finish();
  if (!st) {
    err << kProgramName << ": " << st.error().text() << "\n";
    return 1;
  }
  return 0;
}

result::Result<Settings> machineSettings(const Getenv& env) {
  const auto fdText = env("NIMBAR_GUEST_LINK_FD");
  const auto unixDir = env("NIMBAR_GUEST_UNIX_DIR");
  const auto root = env("NIMBAR_GUEST_ROOT");
  if (fdText && unixDir) return result::Error("NIMBAR_GUEST_LINK_FD and NIMBAR_GUEST_UNIX_DIR exclude each other");
  const bool test = fdText || unixDir;
  if (root && !test) return result::Error("NIMBAR_GUEST_ROOT is only taken by a test instance");
  Wiring w;
  w.testInstance = test;
  w.root = root ? *root : "/";
  if (w.root.empty() || w.root.front() != '/') return result::Error("NIMBAR_GUEST_ROOT must be an absolute path");

  Settings s;
  if (unixDir) {
    auto binder = std::make_shared<link::UnixBinder>(*unixDir);
    s.listen = Listener([binder](std::uint32_t port) { return binder->listen(port); });
  } else {
    std::function<result::Result<UniqueFd>()> open;
    if (fdText) {
      int fd = -1;
      auto [p, ec] = std::from_chars(fdText->data(), fdText->data() + fdText->size(), fd);
      if (ec != std::errc() || p != fdText->data() + fdText->size() || fd < 3 || ::fcntl(fd, F_GETFD) < 0)
        return result::Error("NIMBAR_GUEST_LINK_FD " + *fdText + " is not an open descriptor above 2");
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      auto held = std::make_shared<UniqueFd>(fd);
      open = [held]() -> result::Result<UniqueFd> {
        if (!*held) return result::Error("the guest link descriptor is in use already");
        return std::move(*held);
      };
    } else {
      open = []() -> result::Result<UniqueFd> {
        auto device = link::findGuestLinkDevice();
        if (!device) return device.error();
        UniqueFd fd(::open(device->c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
        if (!fd) return result::systemError("open " + *device, errno);
        return fd;
      };
    }
    auto lazy = std::make_shared<LazyLink>(std::move(open));
    s.listen = Listener([lazy](std::uint32_t port) { return lazy->listen(port); });
  }
  s.isHost = IsHost;
  s.prepare = [w](const task::Context& ctx, Console& console) { return prepareSystem(w, ctx, console); };
  s.config = [w](Console& console, const task::Context& serving) { return config(w, console, serving); };
  return s;
}

int run(const task::Context& stop, std::span<const std::string_view> args, std::ostream& out, std::ostream& err,
        const Getenv& env, int in, int outFd) {
  // The order of these tests is the command line's own: hooks, context-read, version, usage.
  if (is(args, {"hook", "cap-output"})) return hook::CapOutput(in, outFd);
  if (args.size() >= 2 && args[0] == "hook" && args[1] == "report-mode")
    return hook::ReportMode(in, std::string(kModeSocket));
  if (is(args, {"context-read"})) return run::ServeContextRead(in, outFd);
  if (is(args, {"--version"})) {
    out << kProgramName << ' ' << version() << '\n';
    return 0;
  }
  if (args.empty()) {
    auto settings = machineSettings(env);
    if (!settings) {
      out << kProgramName << ' ' << version() << '\n';
      err << kProgramName << ": " << settings.error().text() << "\n";
      return 1;
    }
    return serve(stop, std::move(*settings), out, err);
  }
  err << "usage: " << kProgramName << " [--version | hook cap-output | hook report-mode | context-read]\n";
  return 2;
}

}  // namespace nimbar::guest::cmd
