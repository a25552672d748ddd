// The saved agent state against the least its work needs, on a 256 MiB state (four 64 MiB files):
// "AgentState/LoadRatio" times `load` (one verifying pass) and OpenSSL SHA-256 over the same file
// read in 1 MiB pieces, reporting OpenSSL's time over ours (target at least 0.8);
// "AgentState/SaveRatio" times a save and a plain write of the same bytes with OpenSSL SHA-256,
// fsync and rename, reporting our time over the plain one (target at most 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/nimbard/agentstate/agent_state_file.h"
#include "daemon/nimbard/agentstate/agent_state_save.h"
#include "daemon/nimbard/agentstate/agent_state_snapshot.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace nimbar::agentstate;

constexpr std::size_t kFileBytes = std::size_t{64} << 20;
constexpr int kFiles = 4;
const std::vector<std::string> kPersist{"~/.claude"};

const std::string& data() {
  static const std::string d = [] {
    std::string v(kFileBytes, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& e : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      e = static_cast<char>(x);
    }
    return v;
  }();
  return d;
}

struct Folder {
  Folder() {
    char tmpl[] = "/var/tmp/agentstate-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(root); }
  fs::path root;
};

void saveState(const AgentStateStore& store) {
  auto save = store.beginSave("p", "a", kPersist);
  const std::string& d = data();
  for (int i = 0; i < kFiles; ++i) {
    save.file({".claude/f" + std::to_string(i), 0600, d.size()});
    for (std::size_t at = 0; at < d.size(); at += 262144) save.bytes(std::string_view(d).substr(at, 262144));
  }
  save.finish(kFiles, std::uint64_t{kFiles} * d.size());
}

void plainSave(const fs::path& folder) {
  const fs::path tmp = folder / "plain.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const std::string& d = data();
  for (int i = 0; i < kFiles; ++i)
    for (std::size_t at = 0; at < d.size(); at += 1 << 20) {
      EVP_DigestUpdate(ctx, d.data() + at, 1 << 20);
      if (::write(fd, d.data() + at, 1 << 20) != 1 << 20) std::abort();
    }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  if (::write(fd, digest, sizeof digest) != sizeof digest) std::abort();
  ::fsync(fd);
  ::close(fd);
  fs::rename(tmp, folder / "plain.bin");
}

void plainRead(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> piece(1 << 20);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, piece.data(), static_cast<std::size_t>(n));
    at += n;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  benchmark::DoNotOptimize(digest);
  ::close(fd);
}

void LoadRatio(benchmark::State& state) {
  Folder folder;
  AgentStateStore store(folder.root.string());
  saveState(store);
  const fs::path file = folder.root / "projects" / "p" / "agent-state" / "a" / "state.bin";
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto loaded = store.load("p", "a", kPersist);
    if (!std::holds_alternative<AgentStateSnapshot>(loaded.outcome)) std::abort();
    auto middle = Clock::now();
    plainRead(file);
    auto end = Clock::now();
    ours += middle - start;
    peer += end - middle;
  }
  state.counters["openssl_over_ours"] =
      std::chrono::duration<double>(peer).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(LoadRatio)->Name("AgentState/LoadRatio")->Unit(benchmark::kMillisecond)->Iterations(4);

void SaveRatio(benchmark::State& state) {
  Folder folder;
  AgentStateStore store(folder.root.string());
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    auto start = Clock::now();
    saveState(store);
    auto middle = Clock::now();
    plainSave(folder.root);
    auto end = Clock::now();
    ours += middle - start;
    peer += end - middle;
  }
  state.counters["ours_over_plain"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(peer).count();
}
BENCHMARK(SaveRatio)->Name("AgentState/SaveRatio")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
