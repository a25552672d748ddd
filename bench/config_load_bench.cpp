// Loading and validating a realistic settings folder (a Global file, two Project files and one
// Agent file, read from disk through the link-refusing file system, each put through the YAML,
// schema and meaning passes) against libyaml's raw event parse of the same bytes, in one run.
//   ConfigLoad/RatioLoadToLibyamlEvents: the whole load over the raw parse (target: within 5x).
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/files/config_loader.h"

namespace {

using nimbar::config::ConfigLoader;
using nimbar::config::ConfigRoot;
using nimbar::config::ConfigSnapshot;
using nimbar::config::LocalConfigFileSystem;

constexpr const char* kGlobal = R"yaml(schema: 1
kind: Global
app:
  launchAtLogin: false
  menuBarIcon: true
  terminalApp: iterm2
  banner: false
advanced:
  logLevel: debug
  keepVM: true
images:
  autoRebuild: false
  maxAgeDays: 30
  keepVersions: 3
  concurrentBuilds: 1
integrations:
  otlpEndpoint: http://127.0.0.1:4318
security:
  terminalFilter: true
  canaries: false
  pauseOnCanary: false
storage:
  root: ~/nimbar-data
  keepRunsDays: 90
  bodyRetentionDays: 14
  workspaceRetentionDays: 3
  undoRetentionDays: 10
vm:
  memoryBudgetPercent: 60
  warm:
    linux: 0
    macos: 0
  profiles:
    tiny:
      cpus: 1
      memory: 2GB
    small:
      cpus: 2
      memory: 4GB
    standard:
      cpus: 4
      memory: 8GB
    large:
      cpus: 8
      memory: 16GB
    huge:
      cpus: 12
      memory: 32GB
    build:
      cpus: 6
      memory: 12GB
agents:
  claude-code:
    enabled: true
  codex:
    enabled: true
  droid:
    enabled: false
  a1:
    enabled: false
  a2:
    enabled: false
  a3:
    enabled: false
  a4:
    enabled: false
  a5:
    enabled: false
auto:
  context: 'off'
  memory: 'off'
  model: 'off'
  provider: rules
mcp:
  servers:
    github:
      way: connect
      hosts:
      - api.github.com
      - github.com
    linear:
      way: 'off'
      hosts:
      - api.linear.app
    sentry:
      way: 'off'
      hosts:
      - sentry.io
      - us.sentry.io
    notion:
      way: 'off'
      hosts:
      - api.notion.com
    slack:
      way: 'off'
      hosts:
      - slack.com
      - api.slack.com
run:
  profile: strict
  filesystem:
    mode: isolated
    vmLocal:
    - node_modules
    - .venv
    - target
  guest:
    user: agent
  network:
    mode: allowlist
    recordBodies: true
    registry:
      installScripts: true
    deny:
    - ads.example.com
    - tracker.example.net
    - telemetry.example.org
    blockAddresses:
    - 203.0.113.0/24
    - 198.51.100.7
    blockCountries:
    - KP
    - IR
    tlsPassthrough:
    - pinned.example.com
    - bank.example.com
    allow:
    - id: pypi
      host: pypi.org
      port: 443
    - id: npm
      host: registry.npmjs.org
      port: 443
    - id: crates
      host: crates.io
      port: 443
  changes:
    apply: manual
    review: run-end
    openReviewWindow: true
    protectedDefaults: true
    protected:
    - secrets/**
    - deploy/*.yml
    - infra/**
  context:
    size: auto
    warnAt: 60
    actAt: 85
    atAct: notify
  vm:
    cpus: 4
    memory: 8GB
    profile: standard
  security:
    exclude:
    - '*.tfstate'
    - credentials.json
)yaml";

// @ID@, @NAME@ and @HOME@ are filled in per project.
constexpr const char* kProject = R"yaml(schema: 1
kind: Project
project:
  id: @ID@
  name: @NAME@
  path: @HOME@/code/@ID@
run:
  agent:
    model: opus
    args:
    - --verbose
    - --no-color
    mcp:
      allow:
      - github
      - linear
  env:
    NODE_ENV: development
    RUST_LOG: info
    PYTHONUNBUFFERED: '1'
    TZ: UTC
    LANG: C.UTF-8
    CI: 'false'
    APP_PORT: '8080'
    DB_HOST: localhost
  ports:
  - 8080:8080
  - 5432:5432
  network:
    allow:
    - id: github
      host: api.github.com
      port: 443
      methods:
      - GET
      - POST
    - id: gitlab
      host: gitlab.com
      port: 443
      methods:
      - GET
    - id: docker
      host: registry-1.docker.io
      port: 443
      methods:
      - GET
    - id: maven
      host: repo.maven.apache.org
      port: 443
      methods:
      - GET
    - id: go
      host: proxy.golang.org
      port: 443
      methods:
      - GET
    - id: rubygems
      host: rubygems.org
      port: 443
      methods:
      - GET
    - id: api
      host: api.example.com
      port: 443
      methods:
      - GET
      - PUT
    - id: cdn
      host: cdn.example.com
      port: 443
      methods:
      - GET
    disable:
    - crates
    allowPrivate:
    - 10.0.0.0/8
  context:
    size: auto
image:
  os: linux
  disk: 80GB
  packages:
    apt:
    - git
    - curl
    - jq
    - ripgrep
auto:
  model: 'off'
)yaml";

constexpr const char* kAgent = R"yaml(schema: 1
kind: Agent
id: helper
name: Helper agent
run:
  agent:
    model: sonnet
    args:
    - --quiet
)yaml";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::string project(const std::string& id, const std::string& name, const std::string& home) {
  return replaced(replaced(replaced(kProject, "@HOME@", home), "@ID@", id), "@NAME@", name);
}

// A settings folder in a temporary place, removed at exit.
struct Folder {
  std::string base;
  std::string home;
  std::vector<std::string> texts;
  std::unique_ptr<ConfigLoader> loader;

  Folder() {
    base = std::filesystem::temp_directory_path().string() + "/config-load-bench-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) std::abort();
    home = base + "/home";
    const ConfigRoot root = ConfigRoot::inHome(home);
    for (const auto* p : {"/code/web-3f9a2c", "/code/api-7b1e04"}) std::filesystem::create_directories(home + p);
    const std::pair<std::string, std::string> files[] = {
        {root.globalFilePath(), kGlobal},
        {*root.projectFilePath("web-3f9a2c"), project("web-3f9a2c", "Web shop", home)},
        {*root.projectFilePath("api-7b1e04"), project("api-7b1e04", "API", home)},
        {root.agentsFolderPath() + "/helper.yaml", kAgent}};
    for (const auto& [path, text] : files) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << text;
      texts.push_back(text);
    }
    loader = std::make_unique<ConfigLoader>(home, root, std::make_shared<LocalConfigFileSystem>(root.path()),
                                            17179869184u, [] { return ConfigSnapshot::Clock::now(); });
    // The benchmark measures a folder the daemon accepts, but for the Agent file, which this
    // version always refuses.
    const auto snapshot = loader->load();
    bool accepted = snapshot.global.isValid() && snapshot.projects.size() == 2 && snapshot.deferredKindFiles.size() == 1;
    for (const auto& p : snapshot.projects) accepted = accepted && p.isValid();
    if (!accepted) {
      std::fprintf(stderr, "config_load_bench: the folder is not as meant:\n%s\n", snapshot.renderedDiagnostics().c_str());
      std::abort();
    }
  }
  ~Folder() { std::filesystem::remove_all(base); }
};

Folder& folder() {
  static Folder f;
  return f;
}

// Every event of every file, as a reader that builds nothing would take them.
std::size_t libyamlEvents(const std::vector<std::string>& texts) {
  std::size_t events = 0;
  for (const auto& text : texts) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (bool done = false; !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) std::abort();
      done = event.type == YAML_STREAM_END_EVENT;
      ++events;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  }
  return events;
}

void Load(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) benchmark::DoNotOptimize(f.loader->load());
}
BENCHMARK(Load)->Name("ConfigLoad/loadAndValidate");

void LibyamlEvents(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) benchmark::DoNotOptimize(libyamlEvents(f.texts));
}
BENCHMARK(LibyamlEvents)->Name("ConfigLoad/libyamlEvents");

void Ratio(benchmark::State& state) {
  auto& f = folder();
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTime{}, peerTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(f.loader->load());
    const auto middle = Clock::now();
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(libyamlEvents(f.texts));
    const auto end = Clock::now();
    oursTime += middle - start;
    peerTime += end - middle;
  }
  state.counters["load_over_libyaml"] =
      std::chrono::duration<double>(oursTime).count() / std::chrono::duration<double>(peerTime).count();
}
BENCHMARK(Ratio)->Name("ConfigLoad/RatioLoadToLibyamlEvents");

}  // namespace
