// The guest's saved agent state against tar on the same tree in the same run: 20,000 small files
// in 200 folders plus four 8 MiB files. "GuestState/CollectRatio" times SaveAgentState into a pipe
// that a thread drains and `tar -c` of the same tree read through a pipe; "GuestState/RestoreRatio"
// times RestoreAgentState of the collected stream from a file and `tar -x` of the tar archive.
// Each reports ours_rate_over_tar (tar's time over ours; target at least 0.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guest/linux/internal/link/stream.h"
#include "guest/linux/internal/run/agentstate.h"

namespace {

namespace fs = std::filesystem;
namespace run = nimbar::guest::run;
namespace link = nimbar::guest::link;
namespace result = nimbar::guest::result;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kPersist{"~/.agent"};

class FdWriter : public link::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  result::Status write(std::string_view bytes, nimbar::guest::task::Clock::duration) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) return result::systemError("write", errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

class FdReader : public link::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  result::Result<std::size_t> read(std::span<char> buffer) override {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return result::systemError("read", errno);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

struct Tree {
  Tree() {
    char tmpl[] = "/var/tmp/guest-state-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root / "home";
    std::string small(700, 'x');
    for (int d = 0; d < 200; ++d) {
      fs::path folder = home / ".agent" / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 100 - (d < 1 ? 4 : 0); ++f) write(folder / ("f" + std::to_string(f)), small);
    }
    std::string large(8 << 20, 'y');
    for (int i = 0; i < 4; ++i) write(home / ".agent/d0" / ("large" + std::to_string(i)), large);
  }
  ~Tree() { fs::remove_all(root); }
  static void write(const fs::path& p, const std::string& data) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
  }
  fs::path root;
  fs::path home;
};

Clock::duration timed(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return Clock::now() - start;
}

void drainTo(int fd, int out) {
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
    if (out >= 0 && ::write(out, buf.data(), static_cast<std::size_t>(n)) != n) std::abort();
}

// Collects into `out` (or nowhere when -1) through a pipe a thread drains.
void collect(const fs::path& home, int out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  std::thread drain([&] { drainTo(p[0], out); });
  FdWriter w(p[1]);
  auto r = run::SaveAgentState(home.string(), static_cast<std::int64_t>(::geteuid()), kPersist, w);
  ::close(p[1]);
  drain.join();
  ::close(p[0]);
  if (!r.ok() || r->files != 20000) std::abort();
}

void tarCollect(const fs::path& home, const std::string& archive) {
  std::string cmd = "tar -cf - -C " + home.string() + " .agent" + (archive.empty() ? "" : " > " + archive);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) std::abort();
  if (archive.empty()) drainTo(::fileno(f), -1);
  if (::pclose(f) != 0) std::abort();
}

void CollectRatio(benchmark::State& state) {
  Tree tree;
  Clock::duration ours{}, tar{};
  for (auto _ : state) {
    ours += timed([&] { collect(tree.home, -1); });
    tar += timed([&] { tarCollect(tree.home, ""); });
  }
  state.counters["ours_rate_over_tar"] = std::chrono::duration<double>(tar).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(CollectRatio)->Name("GuestState/CollectRatio")->Unit(benchmark::kMillisecond)->Iterations(3);

void RestoreRatio(benchmark::State& state) {
  Tree tree;
  const fs::path stream = tree.root / "state.bulk";
  const std::string archive = (tree.root / "state.tar").string();
  {
    int out = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    collect(tree.home, out);
    ::close(out);
  }
  tarCollect(tree.home, archive);
  Clock::duration ours{}, tar{};
  for (auto _ : state) {
    fs::path mine = tree.root / "ours", theirs = tree.root / "tar";
    fs::create_directories(mine);
    fs::create_directories(theirs);
    ours += timed([&] {
      int in = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
      FdReader r(in);
      auto out = run::RestoreAgentState(mine.string(), ::geteuid(), ::getegid(), kPersist, r);
      ::close(in);
      if (!out.ok() || out->files != 20000) std::abort();
    });
    tar += timed([&] {
      if (std::system(("tar -xf " + archive + " -C " + theirs.string()).c_str()) != 0) std::abort();
    });
    fs::remove_all(mine);
    fs::remove_all(theirs);
  }
  state.counters["ours_rate_over_tar"] = std::chrono::duration<double>(tar).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(RestoreRatio)->Name("GuestState/RestoreRatio")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
