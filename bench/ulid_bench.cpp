// ULID generation from one thread and from eight threads sharing one generator; the scaling
// benchmark reports the 8-thread total rate as a ratio to the 1-thread rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kit/foundation/identifiers.h"

namespace {

void ULIDNext(benchmark::State& state) {
  static nimbar::ULIDGenerator gen;
  for (auto _ : state) benchmark::DoNotOptimize(gen.next());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ULIDNext)->Threads(1)->Threads(8)->UseRealTime();

double callsPerSecond(nimbar::ULIDGenerator& gen, int threads, int callsEach) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (int i = 0; i < callsEach; ++i) benchmark::DoNotOptimize(gen.next());
      });
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return threads * static_cast<double>(callsEach) / took.count();
}

void ULIDScaling(benchmark::State& state) {
  nimbar::ULIDGenerator gen;
  double one = 0, eight = 0;
  for (auto _ : state) {
    one = callsPerSecond(gen, 1, 200'000);
    eight = callsPerSecond(gen, 8, 200'000);
  }
  state.counters["rate_1_thread"] = one;
  state.counters["rate_8_threads"] = eight;
  state.counters["ratio_8_to_1"] = eight / one;
}
BENCHMARK(ULIDScaling)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
