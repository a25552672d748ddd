// Terminal output filter throughput: plain text, colour-heavy output, and the same stream fed in
// small chunks (the filter's work per byte should not depend on how its input is cut).
#include <benchmark/benchmark.h>

#include <string>

#include "kit/run/terminal_filter.h"

namespace {

std::string plainText() {
  std::string s;
  while (s.size() < (1 << 20)) s += "The quick brown fox jumps over the lazy dog. caf\xC3\xA9 \xE2\x82\xAC\r\n";
  return s;
}

std::string colourText() {
  std::string s;
  while (s.size() < (1 << 20)) s += "\x1b[1;32mok\x1b[0m \x1b[38;5;208mwarn\x1b[0m\x1b]0;build\x07 line\r\n";
  return s;
}

void run(benchmark::State& state, const std::string& input, std::size_t chunk) {
  nimbar::TerminalFilter filter;
  for (auto _ : state) {
    std::size_t written = 0;
    for (std::size_t pos = 0; pos < input.size(); pos += chunk)
      written += filter.filter(std::string_view(input).substr(pos, chunk)).size();
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}

void BM_TerminalFilterPlain(benchmark::State& state) { run(state, plainText(), 1 << 20); }
void BM_TerminalFilterColour(benchmark::State& state) { run(state, colourText(), 1 << 20); }
void BM_TerminalFilterColourChunks16(benchmark::State& state) { run(state, colourText(), 16); }

BENCHMARK(BM_TerminalFilterPlain);
BENCHMARK(BM_TerminalFilterColour);
BENCHMARK(BM_TerminalFilterColourChunks16);

}  // namespace
