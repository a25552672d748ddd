// CanonicalJSON::encode of a configuration-sized tree against nlohmann::json::dump() of the same
// tree. "CanonicalJSON/RatioToNlohmann" times both in turn and reports nlohmann's time divided
// by ours (above 1: canonical encoding is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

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

// Peak resident memory of reading a 16 MiB JSON array of zeros into a JSONValue and writing its
// canonical text, as a multiple of the text's size. One-character elements are the worst case for
// a tree: 16 bytes a value against the 2 bytes each element takes as text, plus the written text
// (about 10x in all).
long statusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

void CanonicalJSONPeakMemory(benchmark::State& state) {
  std::string text = "[0";
  text.reserve(16u << 20);
  while (text.size() + 3 <= (16u << 20)) text += ",0";
  text += ']';
  double ratio = 0;
  for (auto _ : state) {
    {
      // Writing 5 resets the peak (VmHWM) to what is resident now.
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const long before = statusKiB("VmRSS:");
    {
      const auto value = nimbar::decodeJSON<JSONValue>(text, 64);
      benchmark::DoNotOptimize(nimbar::CanonicalJSON::encode(value));
    }
    const long peak = statusKiB("VmHWM:");
    if (before < 0 || peak < before) {
      state.SkipWithError("no peak from /proc/self/status");
      return;
    }
    ratio = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(text.size());
  }
  state.counters["peak_over_input"] = ratio;
}
BENCHMARK(CanonicalJSONPeakMemory)->Name("CanonicalJSON/peakMemory16MiB")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
