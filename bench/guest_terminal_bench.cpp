// An agent writing 256 MiB to its terminal, through the runner's output pump, the hub and a
// terminal channel connection read by the host's frame reader, against reading the same program's
// 256 MiB straight off a pseudo-terminal master in the same run. "GuestTerminal/Ratio" reports
// ours_rate_over_pty (the pty's time over ours; target at least 0.5).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/run/runner.h"

namespace {

namespace fs = std::filesystem;
namespace run = nimbar::guest::run;
namespace link = nimbar::guest::link;
namespace result = nimbar::guest::result;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBytes = 256LL << 20;
const std::string kProgram = "head -c " + std::to_string(kBytes) + " /dev/zero";

// Mounts nothing: the benchmark's root already holds the share's workspace.
class NoMounts final : public run::Host {
 public:
  result::Status MkdirAll(const std::string&, mode_t) override { return {}; }
  result::Status Mount(const std::string&, const std::string&, const std::string&, run::MountFlags,
                       const std::string&) override {
    return {};
  }
  result::Status Bind(const std::string&, const std::string&) override { return {}; }
  result::Result<bool> IsDir(const std::string& path) override { return os_.IsDir(path); }
  result::Result<std::vector<run::DirEntry>> ReadDir(const std::string& path) override { return os_.ReadDir(path); }
  result::Status MkdirOwned(const std::string&, mode_t, uid_t, gid_t) override { return {}; }

 private:
  run::osHost os_;
};

std::int64_t viaRunner(const fs::path& root) {
  run::Config c;
  c.Host = std::make_shared<NoMounts>();
  c.Terminals = std::make_shared<run::ptys>();
  c.Root = root.string();
  c.GroupFile = (root / "group").string();
  auto r = run::New(c);
  nimbar::ConfigureRun m;
  m.runId = "bench";
  m.mountPath = "/work/proj";
  m.workingFolder = "/work/proj";
  std::int64_t uid = ::getuid() == 0 ? 1000 : ::getuid();
  m.guestUser = {"agent", uid, uid, "/home/agent"};
  m.argv = {"/bin/sh", "-c", kProgram};
  if (!r->Configure(m)) std::abort();
  auto pair = link::socketPair();
  auto guest = std::make_shared<link::Conn>(std::move(pair->first), link::PeerAddress{});
  link::Conn host(std::move(pair->second), link::PeerAddress{});
  std::thread term([&] { r->Terminal(nimbar::guest::task::Context(), guest); });
  if (!r->Start(nimbar::StartAgent{80, 24, "xterm", nimbar::AgentStream::tty, nimbar::AgentStream::tty,
                                   nimbar::AgentStream::tty}))
    std::abort();
  auto reader = nimbar::guest::proto::Reader::terminal(host);
  std::int64_t got = 0;
  for (;;) {
    auto f = reader.readFrame();
    if (!f) std::abort();
    if (f->type() == nimbar::TerminalFrameType::exit) break;
    got += static_cast<std::int64_t>(f->payload().size());
  }
  host.close();
  term.join();
  return got;
}

std::int64_t straight(const fs::path& root) {
  run::ptys terms;
  std::uint32_t uid = ::getuid() == 0 ? 1000 : ::getuid();
  auto pty = terms.Open(24, 80, uid, uid);
  if (!pty) std::abort();
  run::Spec spec;
  spec.Path = "/bin/sh";
  spec.Argv = {"sh", "-c", kProgram};
  spec.Dir = root.string();
  spec.Stdin = spec.Stdout = spec.Stderr = pty->slave.get();
  spec.Cred = run::Cred{uid, uid, {uid}};
  spec.Setctty = true;
  run::ExecSpawner spawner;
  auto proc = spawner.Start(spec);
  if (!proc) std::abort();
  pty->slave.reset();
  std::string buf(run::pumpBuffer, '\0');
  std::int64_t got = 0;
  for (;;) {
    ssize_t n = ::read(pty->master.get(), buf.data(), buf.size());
    if (n <= 0) break;
    got += n;
  }
  (void)(*proc)->Wait();
  return got;
}

Clock::duration timed(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return Clock::now() - t0;
}

void Ratio(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "guest-terminal-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  fs::path root(pattern);
  ::chmod(root.c_str(), 0755);
  fs::create_directories(root / "mnt/share/workspace");
  fs::create_directories(root / "home/agent");
  Clock::duration ours{}, pty{};
  for (auto _ : state) {
    std::int64_t a = 0, b = 0;
    ours += timed([&] { a = viaRunner(root); });
    pty += timed([&] { b = straight(root); });
    if (a != kBytes || b != kBytes) state.SkipWithError("a byte count differs");
  }
  state.counters["ours_rate_over_pty"] = std::chrono::duration<double>(pty).count() / std::chrono::duration<double>(ours).count();
  fs::remove_all(root);
}
BENCHMARK(Ratio)->Name("GuestTerminal/Ratio")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
