// ContentHash::sha256Hex over 64 MiB against OpenSSL's one-shot SHA256() on the same buffer.
// "ContentHash/RatioToOpenSSL" times both in turn and reports raw OpenSSL's time divided by ours
// (1 means equal speed).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "kit/foundation/content_hash.h"

namespace {

const std::vector<std::byte>& buffer() {
  static const std::vector<std::byte> b = [] {
    std::vector<std::byte> v(std::size_t{64} << 20);
    std::uint32_t x = 2463534242u;
    for (auto& e : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      e = static_cast<std::byte>(x);
    }
    return v;
  }();
  return b;
}

void Sha256Hex(benchmark::State& state) {
  const auto& b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(nimbar::ContentHash::sha256Hex(std::span<const std::byte>(b)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
}
BENCHMARK(Sha256Hex)->Name("ContentHash/sha256Hex64MiB")->Unit(benchmark::kMillisecond);

void RawSha256(benchmark::State& state) {
  const auto& b = buffer();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
}
BENCHMARK(RawSha256)->Name("ContentHash/opensslSHA256_64MiB")->Unit(benchmark::kMillisecond);

void RatioToOpenSSL(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& b = buffer();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(nimbar::ContentHash::sha256Hex(std::span<const std::byte>(b)));
    auto middle = Clock::now();
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), digest);
    benchmark::DoNotOptimize(digest);
    auto end = Clock::now();
    ours += middle - start;
    peer += end - middle;
  }
  state.counters["openssl_over_ours"] =
      std::chrono::duration<double>(peer).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(RatioToOpenSSL)->Name("ContentHash/RatioToOpenSSL")->Unit(benchmark::kMillisecond);

}  // namespace
