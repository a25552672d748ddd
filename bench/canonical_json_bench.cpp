// CanonicalJSON::encode of a configuration-sized tree against nlohmann::json::dump() of the same
// tree. "CanonicalJSON/RatioToNlohmann" times both in turn and reports nlohmann's time divided
// by ours (above 1: canonical encoding is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "kit/codec/record.h"
#include "kit/foundation/canonical_json.h"
#include "kit/foundation/json_value.h"

namespace {

using nimbar::JSONValue;

// About 300 keys nested six deep: whole numbers, fractions, Booleans, texts with characters that
// need escapes, short lists.
JSONValue makeTree(int depth, int& keys, int seed) {
  JSONValue::Object object;
  const int width = depth == 0 ? 4 : 3;
  for (int i = 0; i < width; ++i) {
    const std::string stem = "key" + std::to_string(seed) + "_" + std::to_string(i);
    object.emplace(stem + "Count", seed * 97 + i);
    object.emplace(stem + "Ratio", (seed + 1) * 0.3141592653589793 / (i + 1));
    object.emplace(stem + "Enabled", (seed + i) % 2 == 0);
    object.emplace(stem + "Path", "C:\\work\\proj" + std::to_string(i) + "\n\t\"quoted\" caf\xC3\xA9 /usr/lib");
    object.emplace(stem + "List", JSONValue::array({1, 2.5, "x", nullptr, 1e-7}));
    keys += 5;
    if (depth < 5 && i < (depth < 2 ? 2 : 1)) {
      ++keys;
      object.emplace(stem + "Nested", makeTree(depth + 1, keys, seed * 3 + i + 1));
    }
  }
  return JSONValue(std::move(object));
}

struct Trees {
  JSONValue value;
  nlohmann::json peer;
  int keys = 0;
  Trees() {
    value = makeTree(0, keys, 1);
    peer = nimbar::toJSON(value);
  }
};

const Trees& trees() {
  static const Trees t;
  return t;
}

void CanonicalJSONEncode(benchmark::State& state) {
  const auto& t = trees();
  for (auto _ : state) benchmark::DoNotOptimize(nimbar::CanonicalJSON::encode(t.value));
  state.counters["keys"] = t.keys;
}
BENCHMARK(CanonicalJSONEncode)->Name("CanonicalJSON/encode");

void NlohmannDump(benchmark::State& state) {
  const auto& t = trees();
  for (auto _ : state) benchmark::DoNotOptimize(t.peer.dump());
}
BENCHMARK(NlohmannDump)->Name("CanonicalJSON/nlohmannDump");

void RatioToNlohmann(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& t = trees();
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(nimbar::CanonicalJSON::encode(t.value));
    auto middle = Clock::now();
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(t.peer.dump());
    auto end = Clock::now();
    ours += middle - start;
    peer += end - middle;
  }
  state.counters["nlohmann_over_ours"] =
      std::chrono::duration<double>(peer).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(RatioToNlohmann)->Name("CanonicalJSON/RatioToNlohmann");

}  // namespace
