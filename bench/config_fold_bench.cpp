// The configuration fold of one run with four realistic levels (the schema-1 defaults, a Global
// file of about 100 keys, a Project file of about 60 keys with allow rules, about 20 run
// overrides) against nlohmann::json::merge_patch of the same four documents.
//   ConfigFold/RatioFoldToMergePatch: the fold alone over merge_patch (target: at most 5).
//   ConfigFold/RatioEffectiveToMergePatchDump: fold plus EffectiveConfig (canonical JSON, hash,
//   origins document, typed sections) over merge_patch plus dump() (target: at most 10).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/model/effective_config.h"
#include "config/model/precedence_fold.h"
#include "config/model/testing/tree_literal.h"
#include "config/model/v1_defaults.h"
#include "kit/foundation/nimbar_error.h"

namespace {

using nimbar::ConfigLevel;
using nimbar::config::ConfigNode;
using nimbar::config::EffectiveConfig;
using nimbar::config::LevelInput;
using nimbar::config::PrecedenceFold;

constexpr const char* kGlobal = R"({
  "app": {"launchAtLogin": false, "menuBarIcon": true, "terminalApp": "iterm2", "banner": false},
  "advanced": {"logLevel": "debug", "keepVM": true},
  "images": {"autoRebuild": false, "maxAgeDays": 30, "keepVersions": 3, "concurrentBuilds": 2},
  "integrations": {"otlpEndpoint": "http://127.0.0.1:4318"},
  "security": {"terminalFilter": true, "canaries": false, "pauseOnCanary": false},
  "storage": {"root": "~/nimbar-data", "keepRunsDays": 90, "bodyRetentionDays": 14, "workspaceRetentionDays": 3,
              "undoRetentionDays": 10},
  "vm": {"memoryBudgetPercent": 60, "warm": {"linux": 0, "macos": 0},
         "profiles": {"tiny": {"cpus": 1, "memory": "2GB"}, "small": {"cpus": 2, "memory": "4GB"},
                      "standard": {"cpus": 4, "memory": "8GB"}, "large": {"cpus": 8, "memory": "16GB"},
                      "huge": {"cpus": 12, "memory": "32GB"}, "build": {"cpus": 6, "memory": "12GB"}}},
  "agents": {"claude-code": {"enabled": true}, "codex": {"enabled": true}, "droid": {"enabled": false},
             "a1": {"enabled": false}, "a2": {"enabled": false}, "a3": {"enabled": false}, "a4": {"enabled": false},
             "a5": {"enabled": false}},
  "auto": {"context": "off", "memory": "off", "model": "off", "provider": "rules"},
  "mcp": {"servers": {"github": {"way": "connect", "hosts": ["api.github.com", "github.com"]},
                      "linear": {"way": "off", "hosts": ["api.linear.app"]},
                      "sentry": {"way": "off", "hosts": ["sentry.io", "us.sentry.io"]},
                      "notion": {"way": "off", "hosts": ["api.notion.com"]},
                      "slack": {"way": "off", "hosts": ["slack.com", "api.slack.com"]}}},
  "run": {
    "profile": "strict",
    "filesystem": {"mode": "isolated", "vmLocal": ["node_modules", ".venv", "target"], "direct": {"snapshot": true}},
    "guest": {"user": "agent"},
    "network": {"mode": "allowlist", "quic": false, "recordBodies": true,
                "registry": {"cooldownDays": 3, "installScripts": true},
                "deny": ["ads.example.com", "tracker.example.net", "telemetry.example.org"],
                "blockAddresses": ["203.0.113.0/24", "198.51.100.7"], "blockCountries": ["KP", "IR"],
                "tlsPassthrough": ["pinned.example.com", "bank.example.com"],
                "allow": [{"id": "pypi", "host": "pypi.org", "port": 443},
                          {"id": "npm", "host": "registry.npmjs.org", "port": 443},
                          {"id": "crates", "host": "crates.io", "port": 443}]},
    "changes": {"apply": "manual", "review": "run-end", "openReviewWindow": true, "protectedDefaults": true,
                "limits": {"maxFiles": 300, "maxBytes": "40 MB", "maxDeletions": 80, "maxDeletionPercent": 25},
                "protected": ["secrets/**", "deploy/*.yml", "infra/**"]},
    "context": {"size": "auto", "warnAt": 60, "actAt": 85, "atAct": "notify"},
    "vm": {"cpus": 4, "memory": "8GB", "profile": "standard"},
    "security": {"exclude": ["*.tfstate", "credentials.json"]}
  }
})";

constexpr const char* kProject = R"({
  "run": {
    "agent": {"model": "opus", "args": ["--verbose", "--no-color"], "mcp": {"allow": ["github", "linear"]}},
    "env": {"NODE_ENV": "development", "RUST_LOG": "info", "PYTHONUNBUFFERED": "1", "TZ": "UTC", "LANG": "C.UTF-8",
            "CI": "false", "APP_PORT": "8080", "DB_HOST": "localhost"},
    "ports": ["8080:8080", "5432:5432"],
    "network": {
      "allow": [{"id": "github", "host": "api.github.com", "port": 443, "methods": ["GET", "POST"]},
                {"id": "gitlab", "host": "gitlab.com", "port": 443, "methods": ["GET"]},
                {"id": "docker", "host": "registry-1.docker.io", "port": 443, "methods": ["GET"]},
                {"id": "maven", "host": "repo.maven.apache.org", "port": 443, "methods": ["GET"]},
                {"id": "go", "host": "proxy.golang.org", "port": 443, "methods": ["GET"]},
                {"id": "rubygems", "host": "rubygems.org", "port": 443, "methods": ["GET"]},
                {"id": "api", "host": "api.example.com", "port": 443, "methods": ["GET", "PUT"]},
                {"id": "cdn", "host": "cdn.example.com", "port": 443, "methods": ["GET"]}],
      "disable": ["crates"],
      "allowPrivate": ["10.0.0.0/8"]
    },
    "context": {"size": "auto"}
  },
  "image": {"os": "linux", "disk": "80GB", "packages": {"apt": ["git", "curl", "jq", "ripgrep"]}},
  "auto": {"model": "off"}
})";

constexpr const char* kRun = R"({
  "run": {
    "network": {"mode": "open", "allow": [{"id": "extra", "host": "extra.example.com", "port": 443},
                                          {"id": "api", "host": "api2.example.com", "port": 8443}]},
    "vm": {"cpus": 6, "memory": "12GB"},
    "agent": {"model": "sonnet", "effort": "high"},
    "env": {"RUN_ID": "abc", "DEBUG": "1", "FEATURE_X": "on", "SEED": "42", "TRACE": "0"},
    "ports": ["3000:3000"],
    "image": {"version": 3},
    "context": {"size": "auto", "atAct": "notify"}
  }
})";

nlohmann::json plain(const ConfigNode& node) {
  if (const auto b = node.boolValue()) return *b;
  if (const auto i = node.intValue()) return *i;
  if (const auto d = node.doubleValue()) return *d;
  if (const auto* s = node.stringValue()) return *s;
  if (const auto* items = node.sequence()) {
    auto out = nlohmann::json::array();
    for (const auto& item : *items) out.push_back(plain(item));
    return out;
  }
  if (const auto* entries = node.entries()) {
    auto out = nlohmann::json::object();
    for (const auto& e : *entries) out[e.key] = plain(e.value);
    return out;
  }
  return nullptr;
}

struct Levels {
  std::vector<LevelInput> inputs;
  std::vector<nlohmann::json> documents;

  Levels() {
    inputs = {LevelInput{ConfigLevel::default_, nimbar::config::V1Defaults::tree(17179869184u)},
              LevelInput{ConfigLevel::global, nimbar::config::testing::treeFromJSON(kGlobal, "/home/u/.nimbar-preview/config.yaml")},
              LevelInput{ConfigLevel::project,
                         nimbar::config::testing::treeFromJSON(kProject, "/home/u/.nimbar-preview/projects/web.yaml")},
              LevelInput{ConfigLevel::run, nimbar::config::testing::treeFromJSON(kRun, "<run request>")}};
    for (const auto& input : inputs) documents.push_back(plain(input.tree));
    // The benchmark folds a configuration that a run would accept.
    const auto folded = PrecedenceFold::fold(inputs);
    if (!folded.refused.empty()) {
      for (const auto& r : folded.refused) std::fprintf(stderr, "refused %s: %s\n", r.path.description().c_str(), r.reason.c_str());
      std::abort();
    }
    try {
      EffectiveConfig(folded.tree, folded.origins);
    } catch (const nimbar::NimbarError& e) {
      for (const auto& d : e.diagnostics()) std::fprintf(stderr, "%s: %s\n", d.keyPath.c_str(), d.problem.c_str());
      std::abort();
    }
  }
};

const Levels& levels() {
  static const Levels l;
  return l;
}

nlohmann::json mergePatch(const Levels& l) {
  nlohmann::json merged = l.documents[0];
  for (std::size_t i = 1; i < l.documents.size(); ++i) merged.merge_patch(l.documents[i]);
  return merged;
}

void Fold(benchmark::State& state) {
  const auto& l = levels();
  for (auto _ : state) benchmark::DoNotOptimize(PrecedenceFold::fold(l.inputs));
}
BENCHMARK(Fold)->Name("ConfigFold/fold");

void FoldAndEffective(benchmark::State& state) {
  const auto& l = levels();
  for (auto _ : state) {
    auto folded = PrecedenceFold::fold(l.inputs);
    benchmark::DoNotOptimize(EffectiveConfig(std::move(folded.tree), std::move(folded.origins)));
  }
}
BENCHMARK(FoldAndEffective)->Name("ConfigFold/foldAndEffectiveConfig");

void MergePatch(benchmark::State& state) {
  const auto& l = levels();
  for (auto _ : state) benchmark::DoNotOptimize(mergePatch(l));
}
BENCHMARK(MergePatch)->Name("ConfigFold/nlohmannMergePatch");

template <class Ours, class Peer>
void ratio(benchmark::State& state, const char* counter, Ours ours, Peer peer) {
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTime{}, peerTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) ours();
    const auto middle = Clock::now();
    for (int i = 0; i < 20; ++i) peer();
    const auto end = Clock::now();
    oursTime += middle - start;
    peerTime += end - middle;
  }
  state.counters[counter] = std::chrono::duration<double>(oursTime).count() / std::chrono::duration<double>(peerTime).count();
}

void RatioFold(benchmark::State& state) {
  const auto& l = levels();
  ratio(
      state, "fold_over_merge_patch", [&] { benchmark::DoNotOptimize(PrecedenceFold::fold(l.inputs)); },
      [&] { benchmark::DoNotOptimize(mergePatch(l)); });
}
BENCHMARK(RatioFold)->Name("ConfigFold/RatioFoldToMergePatch");

void RatioEffective(benchmark::State& state) {
  const auto& l = levels();
  ratio(
      state, "effective_over_merge_patch_dump",
      [&] {
        auto folded = PrecedenceFold::fold(l.inputs);
        benchmark::DoNotOptimize(EffectiveConfig(std::move(folded.tree), std::move(folded.origins)));
      },
      [&] { benchmark::DoNotOptimize(mergePatch(l).dump()); });
}
BENCHMARK(RatioEffective)->Name("ConfigFold/RatioEffectiveToMergePatchDump");

}  // namespace
