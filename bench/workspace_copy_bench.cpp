// The workspace copy on a generated project of about 20,000 files and 300 MB (nested folders,
// mostly small files, some large ones, links, a node_modules): CloneWalk.run into a fresh folder
// against `cp -a --reflink=auto` of the same tree into the same file system, and
// TrackedExcluded.list against `git status --porcelain` on the same tree made a repository. Both
// sides run with warm caches; the figure is the best of three. Also ShareRoot.open's tree scan
// against `find <tree> -newer <stamp>` of the same tree. CloneWalk runs with no VM-local
// names here, so both sides copy exactly the same files. Target for the copy: at most 1.5x cp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "daemon/nimbard/workspace/clone_walk.h"
#include "daemon/nimbard/workspace/exclusions.h"
#include "daemon/nimbard/workspace/share_root.h"
#include "daemon/nimbard/workspace/tracked_excluded.h"
#include "kit/io/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbar::UniqueFd;

std::string contents(std::size_t n, std::mt19937& gen) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + gen() % 26);
  return s;
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// About 20,000 files and 300 MB.
void generate(const fs::path& root) {
  std::mt19937 gen(38);
  const std::string small = contents(64 * 1024, gen);
  std::size_t files = 0;
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 10; ++b) {
      const fs::path folder = root / ("pkg" + std::to_string(a)) / ("mod" + std::to_string(b)) / "src";
      for (int f = 0; f < 90; ++f, ++files) {
        const std::size_t size = 512 + gen() % 7000;
        put(folder / ("file" + std::to_string(f) + ".c"), small.substr(gen() % 1000, size));
      }
      fs::create_directories(folder / "links");
      fs::create_symlink("../file0.c", folder / "links" / "first.c");
    }
  }
  for (int n = 0; n < 1900; ++n, ++files)
    put(root / "node_modules" / ("dep" + std::to_string(n % 50)) / ("index" + std::to_string(n) + ".js"),
        small.substr(0, 2000 + gen() % 3000));
  const std::string large = contents(6 * 1024 * 1024, gen);
  for (int n = 0; n < 40; ++n, ++files) put(root / "assets" / ("blob" + std::to_string(n) + ".bin"), large);
  put(root / ".env", "SECRET=1\n");
  put(root / "config" / "server.pem", "key\n");
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::string& command) { return std::system(command.c_str()); }

bool reflinks(const fs::path& folder) {
  put(folder / "probe-a", "x");
  const UniqueFd a(::open((folder / "probe-a").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd b(::open((folder / "probe-b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const bool ok = ::ioctl(b.get(), FICLONE, a.get()) == 0;
  fs::remove(folder / "probe-a");
  fs::remove(folder / "probe-b");
  return ok;
}

void WorkspaceCopy(benchmark::State& state) {
  const char* base = std::getenv("NIMBAR_BENCH_DIR");
  std::string tmpl = ((base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "nimbar-wsbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = tmpl;
  const fs::path src = dir / "project";
  generate(src);
  std::printf("workspace copy: the temporary folder %s reflink\n", reflinks(dir) ? "can" : "cannot");
  run("cat $(find '" + src.string() + "' -type f) > /dev/null 2>&1");  // warm the caches

  const nimbar::daemon::CloneWalk walk(std::vector<std::string>{});
  double bestWalk = 1e9;
  double bestCp = 1e9;
  nimbar::daemon::CloneWalk::Report report;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      fs::remove_all(dir / "cp");
      auto start = Clock::now();
      if (run("cp -a --reflink=auto '" + src.string() + "' '" + (dir / "cp").string() + "'") != 0) {
        state.SkipWithError("cp failed");
        return;
      }
      bestCp = std::min(bestCp, seconds(start));
      fs::remove_all(dir / "cp");

      fs::remove_all(dir / "walk");
      fs::create_directories(dir / "walk");
      const UniqueFd from(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const UniqueFd to(::open((dir / "walk").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      start = Clock::now();
      report = walk.run(from.get(), to.get());
      bestWalk = std::min(bestWalk, seconds(start));
      fs::remove_all(dir / "walk");
    }
  }
  state.counters["walk_over_cp"] = bestWalk / bestCp;
  std::printf("workspace copy (%lld files, %.0f MB, %s): CloneWalk %.3f s vs cp -a --reflink=auto %.3f s, ratio %.2f "
              "(target <= 1.50)\n",
              static_cast<long long>(report.files), static_cast<double>(report.bytes) / 1e6,
              report.copied ? "copied: this file system cannot clone" : "cloned", bestWalk, bestCp,
              bestWalk / bestCp);

  // The change scan: a share root's open with its tree scan against find -newer over the tree.
  {
    const nimbar::daemon::ForbiddenFolders forbidden{(dir / "home").string(), (dir / "config").string(),
                                                     (dir / "data").string()};
    run("touch '" + (dir / "stamp").string() + "'");
    double bestOpen = 1e9;
    double bestFind = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      run("find '" + src.string() + "' -newer '" + (dir / "stamp").string() + "' > /dev/null");
      bestFind = std::min(bestFind, seconds(start));
      start = Clock::now();
      nimbar::daemon::ShareRoot::open(src.string(), forbidden)->close();
      bestOpen = std::min(bestOpen, seconds(start));
    }
    state.counters["scan_over_find"] = bestOpen / bestFind;
    std::printf("change scan: ShareRoot.open %.4f s vs find -newer %.4f s, ratio %.2f\n", bestOpen, bestFind,
                bestOpen / bestFind);
  }

  // The same tree as a git repository.
  if (run("git --version >/dev/null 2>&1") == 0 &&
      run("cd '" + src.string() + "' && git init -q && git -c core.autocrlf=false add -A >/dev/null 2>&1") == 0) {
    const nimbar::daemon::Exclusions rules;
    const UniqueFd root(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    double bestList = 1e9;
    double bestStatus = 1e9;
    std::size_t matched = 0;
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      run("cd '" + src.string() + "' && git status --porcelain > /dev/null");
      bestStatus = std::min(bestStatus, seconds(start));
      start = Clock::now();
      matched = nimbar::daemon::TrackedExcluded::list(root.get(), rules).files.size();
      bestList = std::min(bestList, seconds(start));
    }
    state.counters["list_over_status"] = bestList / bestStatus;
    std::printf("tracked excluded (%zu matches): TrackedExcluded.list %.4f s vs git status --porcelain %.4f s, ratio %.3f\n",
                matched, bestList, bestStatus, bestList / bestStatus);
  }
  fs::remove_all(dir);
}
BENCHMARK(WorkspaceCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
