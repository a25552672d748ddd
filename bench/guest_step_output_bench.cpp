// A build step's output on its way to the host: a step writing 256 MiB to its standard output,
// run by the guest agent service with the real step runner, every piece a stepOutput event on the
// events channel that the host end reads, decodes and acknowledges; against `cat` passing the
// same bytes through a pipe in the same run. The ratio is cat's time / the step's time (target
// >= 0.5).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "guest/linux/internal/agent/agent.h"
#include "guest/linux/internal/link/listener.h"
#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/proto/frame.h"

namespace {

using namespace nimbar;
using namespace nimbar::guest;

constexpr std::size_t kTotal = 256u << 20;

double catSeconds() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = "head -c " + std::to_string(kTotal) + " /dev/zero | cat";
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, script.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  ::posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  for (;;) {
    const auto n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (got != kTotal) std::fprintf(stderr, "cat moved %zu bytes\n", got);
  return took.count();
}

double stepSeconds() {
  const auto dir = std::filesystem::temp_directory_path() / ("step-output-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "root");
  std::filesystem::create_directories(dir / "sockets");
  link::UnixBinder binder((dir / "sockets").string());

  agent::Config cfg;
  cfg.Version = "0.0.0";
  cfg.Root = dir.string();
  cfg.IsHost = [](const link::Conn&) { return true; };
  cfg.Steps = agent::provisionSteps({dir.string()});
  cfg.InstallCA = [](const task::Context&, const std::string&) { return result::Status(); };
  cfg.Manifest = [](const task::Context&) -> result::Result<GuestManifest> { return GuestManifest{}; };
  cfg.Clean = [](const task::Context&, const std::string&) { return result::Status(); };
  cfg.Poweroff = [](const task::Context&) { return result::Status(); };
  auto made = agent::Agent::New(std::move(cfg));
  if (!made) return 0;
  auto service = std::move(*made);
  std::map<std::uint32_t, std::unique_ptr<link::Listener>> table;
  table[1020] = std::move(*binder.listen(1020));
  table[1022] = std::move(*binder.listen(1022));
  task::Context serving;
  std::thread serve([&] { (void)service->Serve(serving, std::move(table)); });

  auto control = std::move(*link::dialUnix(binder.path(1020)));
  auto events = std::move(*link::dialUnix(binder.path(1022)));
  auto controlReader = proto::Reader::json(*control);
  (void)controlReader.readFrame();  // hello

  ProvisionStep step;
  step.index = 1;
  step.name = "output";
  step.script = "head -c " + std::to_string(kTotal) + " /dev/zero\n";
  step.timeoutMs = 600000;
  const auto start = std::chrono::steady_clock::now();
  (void)proto::writeFrame(*control, HostControlMessage{step}.frame(), std::chrono::seconds(10));
  std::size_t got = 0;
  auto eventReader = proto::Reader::json(*events);
  while (got < kTotal) {
    auto frame = eventReader.readFrame();
    if (!frame) break;
    auto event = GuestEventMessage::decode(*frame);
    got += std::get<StepOutput>(event.body).data.size();
    (void)proto::writeFrame(*events, EventAcknowledgement{event.sequence}.frame(), std::chrono::seconds(10));
  }
  (void)controlReader.readFrame();  // the step's result
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (got != kTotal) std::fprintf(stderr, "the step's output moved %zu bytes\n", got);
  serving.stop();
  serve.join();
  std::filesystem::remove_all(dir);
  return took.count();
}

void GuestStepOutput(benchmark::State& state) {
  double plain = 0, step = 0;
  for (auto _ : state) {
    plain = catSeconds();
    step = stepSeconds();
  }
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  state.counters["MiB_per_s_step"] = mib / step;
  state.counters["MiB_per_s_cat"] = mib / plain;
  state.counters["ratio"] = plain / step;
  std::printf("step output: 256 MiB as stepOutput events with acknowledgements %.3f s (%.0f MiB/s), cat through a pipe %.3f s (%.0f MiB/s), ratio %.2f (target >= 0.5)\n",
              step, mib / step, plain, mib / plain, plain / step);
}
BENCHMARK(GuestStepOutput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
