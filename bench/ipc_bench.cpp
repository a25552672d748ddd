// The daemon transport against a bare socketpair echo of the same bytes, in the same run.
//   IpcBareEcho/<bytes>         write the bytes, the echo thread sends them back, read them
//   IpcChannelRoundTrip         one small call frame and its reply through two channels
//   IpcDaemonCall               one small typed call through DaemonConnection and DaemonListener
//   IpcDaemonCallData/1048576   a call carrying a 1 MiB data argument (throughput)
//   IpcResidentAfterLargeCall   resident memory two 48 MiB data calls leave behind once answered
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kit/xpc/daemon_connection.h"
#include "kit/xpc/daemon_listener.h"
#include "kit/ipc/channel.h"

namespace {

using namespace nimbar;
namespace ipc = nimbar::ipc;

struct Echo {
  std::string text;
  bool operator==(const Echo&) const = default;
};
constexpr auto recordOf(std::type_identity<Echo>) {
  return codec::record<Echo>(codec::kPlainRules, codec::field("text", &Echo::text));
}

ipc::Message smallCall() {
  ipc::Message m;
  m.kind = ipc::FrameKind::call;
  m.id = 1;
  m.name = "getRunWithRunId:reply:";
  m.args.emplace_back(ipc::Text{"run_01HZX3K5V9Q2W8E7R6T5Y4U3I2"});
  return m;
}

std::size_t frameSize(const ipc::Message& m) { return ipc::encodeMessage(m).size(); }

bool readAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void bareEcho(benchmark::State& state, std::size_t bytes) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  UniqueFd a(sv[0]), b(sv[1]);
  std::thread echo([fd = b.get(), bytes] {
    std::string buf(bytes, '\0');
    while (readAll(fd, buf.data(), bytes) && writeAll(fd, buf.data(), bytes)) {
    }
  });
  std::string out(bytes, 'x'), in(bytes, '\0');
  for (auto _ : state) {
    writeAll(a.get(), out.data(), bytes);
    readAll(a.get(), in.data(), bytes);
  }
  ::shutdown(a.get(), SHUT_RDWR);
  echo.join();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void IpcBareEcho(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  bareEcho(state, n == 0 ? frameSize(smallCall()) : n);
}
BENCHMARK(IpcBareEcho)->Arg(0)->Arg(1 << 20)->UseRealTime();

// A one-shot flag the reader thread raises and the benchmark thread waits on.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    {
      std::lock_guard l(mu);
      set = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return set; });
    set = false;
  }
};

void IpcChannelRoundTrip(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  auto server = std::make_shared<ipc::Channel>(UniqueFd(sv[0]), ipc::ChannelRole::server);
  ipc::Channel client(UniqueFd(sv[1]), ipc::ChannelRole::client);
  Signal replied;
  ipc::Channel::Handlers clientHandlers;
  clientHandlers.message = [&](ipc::Message&&) { replied.raise(); };
  client.start(std::move(clientHandlers));
  std::weak_ptr<ipc::Channel> weakServer = server;
  ipc::Channel::Handlers serverHandlers;
  serverHandlers.message = [weakServer](ipc::Message&& m) {
    ipc::Message r;
    r.kind = ipc::FrameKind::reply;
    r.id = m.id;
    r.args.emplace_back(ipc::Data{R"({"text":"run_01HZX3K5V9Q2W8E7R6T5Y4U3I2"})"});
    r.args.emplace_back(ipc::Absent{});
    if (auto s = weakServer.lock()) s->send(r);
  };
  server->start(std::move(serverHandlers));
  const ipc::Message call = smallCall();
  for (auto _ : state) {
    client.send(call);
    replied.wait();
  }
}
BENCHMARK(IpcChannelRoundTrip)->UseRealTime();

class EchoDaemon final : public NimbarDaemonProtocol {
 public:
  void receive(const XPCMethod&, XPCArguments args, XPCReply reply) override {
    const std::size_t n = args.size() == 2 ? args.data(1).size() : args.text(0).size();
    reply.values(XPCEnvelope::reply(XPCOutcome<Echo>(Echo{std::to_string(n)})));
  }
};

struct Link {
  std::string dir;
  std::unique_ptr<DaemonListener> listener;
  std::shared_ptr<DaemonConnection> connection;
  // Outcome lines go to standard error here; the measurement is of the link, not the terminal.
  log::Level previousLevel = log::setMinimumLevel(log::Level::error);
  Link() {
    std::string t = std::filesystem::temp_directory_path().string() + "/ipc-bench-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    dir = t;
    ::setenv("NIMBAR_SOCKET_DIR", dir.c_str(), 1);
    listener = std::make_unique<DaemonListener>(DaemonListener::Target::anonymous(), PeerPolicy::debug(),
                                                [] { return std::make_shared<EchoDaemon>(); });
    listener->resume();
    connection = DaemonConnection::create(listener->endpoint(), PeerPolicy::debug());
  }
  ~Link() {
    log::setMinimumLevel(previousLevel);
    connection.reset();
    listener.reset();
    std::filesystem::remove_all(dir);
  }
  // One call, waited for on this thread.
  void call(std::string_view selector, std::vector<XPCArgument> args, Signal& done) {
    auto shared = std::make_shared<std::vector<XPCArgument>>(std::move(args));
    std::string sel(selector);
    connection->call<Echo>(
        "getRun(_:)",
        [shared, sel](DaemonProxy& proxy, const std::shared_ptr<PendingCall<Echo>>& pc) {
          proxy.invoke(sel, std::move(*shared), [pc](std::vector<ipc::Value>&& v) {
            auto* d = std::get_if<ipc::Data>(&v[0]);
            pc->finish(d ? std::optional<XPCData>(d->bytes) : std::nullopt, std::nullopt);
          });
        },
        [&done](XPCOutcome<Echo> o) {
          if (o.index() != 0) std::abort();
          done.raise();
        });
    done.wait();
  }
};

void IpcDaemonCall(benchmark::State& state) {
  Link link;
  Signal done;
  for (auto _ : state) {
    std::vector<XPCArgument> args;
    args.push_back(xpcText("run_01HZX3K5V9Q2W8E7R6T5Y4U3I2"));
    link.call("getRunWithRunId:reply:", std::move(args), done);
  }
}
BENCHMARK(IpcDaemonCall)->UseRealTime();

void IpcDaemonCallData(benchmark::State& state) {
  Link link;
  Signal done;
  const std::string secret(static_cast<std::size_t>(state.range(0)), 's');
  for (auto _ : state) {
    std::vector<XPCArgument> args;
    args.push_back(xpcJSONData(R"({"slot":"x"})"));
    args.push_back(xpcSecret(secret));
    link.call("setCredentialWithRequest:secret:reply:", std::move(args), done);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(IpcDaemonCallData)->Arg(1 << 20)->UseRealTime();

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Client and daemon share this process, so the growth counts both ends' buffers.
void IpcResidentAfterLargeCall(benchmark::State& state) {
  Link link;
  Signal done;
  const std::string secret(48u << 20, 's');
  double growthMiB = 0;
  for (auto _ : state) {
    const long before = residentKiB();
    // Two: the allocator adapts its thresholds to the first large block it frees.
    for (int i = 0; i < 2; ++i) {
      std::vector<XPCArgument> args;
      args.push_back(xpcJSONData(R"({"slot":"x"})"));
      args.push_back(xpcSecret(secret));
      link.call("setCredentialWithRequest:secret:reply:", std::move(args), done);
    }
    // A small call after it: the daemon has let go of the large one's arguments by its answer.
    std::vector<XPCArgument> small;
    small.push_back(xpcText("run_01HZX3K5V9Q2W8E7R6T5Y4U3I2"));
    link.call("getRunWithRunId:reply:", std::move(small), done);
    growthMiB = static_cast<double>(residentKiB() - before) / 1024.0;
  }
  state.counters["resident_growth_MiB"] = growthMiB;
}
BENCHMARK(IpcResidentAfterLargeCall)->Iterations(1)->UseRealTime();

}  // namespace
