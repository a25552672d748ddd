// Context advice over a run's events: the analysis sorts once and reads each event once, so the
// time per event should stay nearly flat from a thousand events to a hundred thousand.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kit/guidance/context_advice.h"

namespace {

using namespace nimbar;

// A run of prompts and model requests with full figures and a compaction every fifty requests,
// handed over in reverse id order so the sort has work to do.
std::vector<Event> runEvents(std::int64_t count) {
  std::vector<Event> events;
  events.reserve(static_cast<std::size_t>(count));
  for (std::int64_t id = count; id >= 1; --id) {
    Event e;
    e.id = id;
    if (id % 7 == 0) {
      e.kind = EventKind::user;
    } else {
      e.kind = EventKind::context;
      const std::int64_t tokens = 20000 + (id % 50) * 3000;
      e.attrs = RecordJSON(RecordJSON::Object{
          {"contextTokens", tokens},     {"contextWindow", 200000},   {"inputTokens", 1000},
          {"cacheReadTokens", tokens},   {"cacheWriteTokens", 500},   {"systemPromptBytes", 9000},
          {"toolDefsBytes", 12000},      {"mcpToolDefsBytes", 3000},  {"userTextBytes", 400},
          {"agentTextBytes", 2000},      {"toolCallsBytes", 800},     {"toolResultsBytes", 6000},
          {"remindersBytes", 300},       {"otherBytes", 100}});
    }
    events.push_back(std::move(e));
  }
  return events;
}

void ContextAdviceSuggestions(benchmark::State& state) {
  const auto events = runEvents(state.range(0));
  const ContextAdviceSettings settings{.size = std::nullopt, .compactAt = 160000, .level = AdviceLevel::suggest,
                                       .sizeRange = ContextSizeRange{100000, 1000000}, .runEnded = true};
  for (auto _ : state) benchmark::DoNotOptimize(ContextAdvice::suggestions(events, settings));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ContextAdviceSuggestions)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void ContextAdviceActMark(benchmark::State& state) {
  const auto events = runEvents(state.range(0));
  const ContextAdviceSettings settings{.size = std::nullopt, .compactAt = 160000, .sizeRange = std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(ContextAdvice::actMark(events, settings));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ContextAdviceActMark)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
