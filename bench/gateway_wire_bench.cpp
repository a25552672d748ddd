// Gateway wire: GatewayWire::frame of a start message of about 900 KiB against nlohmann::json's
// dump of the same structure; decodeRecord over a stream of realistic records against
// nlohmann::json::parse of the same payloads; and header judging with payload slicing of that
// stream against a memcpy of its bytes. The Ratio benchmarks print peer time over ours.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kit/codec/base64.h"
#include "kit/gatewaywire/control_writer.h"
#include "kit/gatewaywire/gateway_frame.h"
#include "kit/gatewaywire/record_decode.h"

namespace nimbar {
namespace {

GatewayStart bigStart() {
  GatewayStart s;
  s.mode = GatewayMode::allowlist;
  for (int i = 0; i < 1024; ++i) {
    GatewayRule r;
    r.id = "rule-" + std::to_string(i);
    r.name = "Service number " + std::to_string(i) + " of the project";
    r.host = "api-" + std::to_string(i) + ".example.com";
    r.port = 443;
    r.methods = {"GET", "POST", "PUT"};
    for (int p = 0; p < 9; ++p)
      r.paths.push_back("/v" + std::to_string(p) + "/projects/*/resources/collection-" + std::to_string(i) +
                        "/items-and-their-attachments/**");
    r.credential = "slot-" + std::to_string(i % 32);
    s.policy.rules.push_back(std::move(r));
    s.names.push_back("host-" + std::to_string(i) + ".example.com");
  }
  return s;
}

nlohmann::json asJSON(const GatewayStart& s) {
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& r : s.policy.rules)
    rules.push_back({{"id", r.id},
                     {"name", *r.name},
                     {"protocol", r.networkProtocol},
                     {"host", r.host},
                     {"port", *r.port},
                     {"methods", r.methods},
                     {"paths", r.paths},
                     {"credential", *r.credential},
                     {"maxRequestBytes", r.maxRequestBytes}});
  return {{"version", 1},
          {"type", "start"},
          {"body",
           {{"mode", "allowlist"},
            {"names", s.names},
            {"policy", {{"rules", rules}, {"deny", nlohmann::json::array()}, {"allowPrivate", nlohmann::json::array()}, {"bypass", nlohmann::json::array()}}}}}};
}

struct StartFixture {
  GatewayControl message = GatewayControl::start(bigStart());
  nlohmann::json peer = asJSON(std::get<GatewayStart>(message.payload()));
};
const StartFixture& start() {
  static const StartFixture f;
  return f;
}

void GatewayWireFrame(benchmark::State& state) {
  const auto& f = start();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = GatewayWire::frame(f.message);
    bytes = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frame_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(GatewayWireFrame)->Name("GatewayWire/frame")->Unit(benchmark::kMillisecond);

void NlohmannDumpStart(benchmark::State& state) {
  const auto& f = start();
  for (auto _ : state) benchmark::DoNotOptimize(f.peer.dump());
}
BENCHMARK(NlohmannDumpStart)->Name("GatewayWire/nlohmannDump")->Unit(benchmark::kMillisecond);

void FrameRatioToNlohmann(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& f = start();
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    const auto a = Clock::now();
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(GatewayWire::frame(f.message));
    const auto b = Clock::now();
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(f.peer.dump());
    const auto c = Clock::now();
    ours += b - a;
    peer += c - b;
  }
  state.counters["nlohmann_over_ours"] =
      std::chrono::duration<double>(peer).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(FrameRatioToNlohmann)->Name("GatewayWire/frameRatioToNlohmann")->Unit(benchmark::kMillisecond);

// A record stream as the proxy sends it: per capture chunk of 256 KiB, twenty connections,
// exchanges and events with attributes.
std::vector<std::string> recordPayloads() {
  std::vector<std::string> out;
  std::string chunk(262'144, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 7919) & 0xFF);
  const std::string data = base64Encode(chunk);
  for (int round = 0; round < 4; ++round) {
    for (int i = 1; i <= 20; ++i) {
      const std::string n = std::to_string(round * 100 + i);
      out.push_back(R"({"version":1,"type":"connection","body":{"id":)" + n +
                    R"(,"startTs":1765000000000000,"endTs":1765000000500000,"protocol":"https","visibility":"inspected","name":"api.github.com","address":"140.82.112.6","port":443,"sni":"api.github.com","alpn":"h2","bytesUp":1200,"bytesDown":5400,"packetsUp":12,"packetsDown":9,"status":"completed","ruleId":"github-api"}})");
      out.push_back(R"({"version":1,"type":"exchange","body":{"id":)" + n + R"(,"connectionId":)" + n +
                    R"(,"ts":1765000000100000,"method":"POST","host":"api.anthropic.com","path":"/v1/messages?beta=true","status":200,"bytesUp":30000,"bytesDown":2000,"durationMs":850,"ruleId":"anthropic","decision":"allowed","captureKey":)" +
                    n + "}}");
      out.push_back(
          R"({"version":1,"type":"event","body":{"ts":1765000000200000,"kind":"assistant","origin":"response","status":"ok","summary":"The assistant answers with a plan of three steps \u2026","attrs":{"model":"claude-sonnet","inputTokens":12000,"outputTokens":800,"cacheReadTokens":9000,"requestClass":"main","thread":"t1","turn":3},"text":")" +
          std::string(2000, 'x') + R"(","textCut":false}})");
    }
    out.push_back(R"({"version":1,"type":"capture","body":{"exchange":)" + std::to_string(round + 1) +
                  R"(,"part":"response-body","seq":0,"data":")" + data + R"(","last":true,"cut":false}})");
  }
  return out;
}

const std::vector<std::string>& payloads() {
  static const auto p = recordPayloads();
  return p;
}

std::int64_t totalBytes() {
  std::int64_t n = 0;
  for (const auto& p : payloads()) n += static_cast<std::int64_t>(p.size());
  return n;
}

std::span<const std::uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void DecodeRecords(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& p : payloads()) {
      auto r = GatewayWire::decodeRecord(bytesOf(p));
      if (!r.ok()) state.SkipWithError(r.error().description().c_str());
      benchmark::DoNotOptimize(r);
    }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(DecodeRecords)->Name("GatewayWire/decodeRecord")->Unit(benchmark::kMillisecond);

void NlohmannParseRecords(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& p : payloads()) benchmark::DoNotOptimize(nlohmann::json::parse(p));
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(NlohmannParseRecords)->Name("GatewayWire/nlohmannParse")->Unit(benchmark::kMillisecond);

void DecodeRatioToNlohmann(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    const auto a = Clock::now();
    for (const auto& p : payloads()) benchmark::DoNotOptimize(GatewayWire::decodeRecord(bytesOf(p)));
    const auto b = Clock::now();
    for (const auto& p : payloads()) benchmark::DoNotOptimize(nlohmann::json::parse(p));
    const auto c = Clock::now();
    ours += b - a;
    peer += c - b;
  }
  state.counters["nlohmann_over_ours"] =
      std::chrono::duration<double>(peer).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(DecodeRatioToNlohmann)->Name("GatewayWire/decodeRatioToNlohmann")->Unit(benchmark::kMillisecond);

// The stream as it arrives: header and payload, frame after frame.
const std::string& framedStream() {
  static const std::string s = [] {
    std::string out;
    for (const auto& p : payloads()) {
      std::uint8_t header[4];
      GatewayWire::writeHeader(static_cast<std::uint32_t>(p.size()), header);
      out.append(reinterpret_cast<const char*>(header), 4).append(p);
    }
    return out;
  }();
  return s;
}

std::size_t sliceStream(std::span<const std::uint8_t> stream) {
  std::size_t at = 0, frames = 0;
  while (stream.size() - at >= GatewayWire::headerBytes) {
    const auto n = GatewayWire::payloadSize(stream.subspan(at, GatewayWire::headerBytes));
    if (!n.ok()) break;
    at += GatewayWire::headerBytes;
    if (stream.size() - at < *n) break;
    auto payload = stream.subspan(at, *n);
    benchmark::DoNotOptimize(payload);
    at += *n;
    ++frames;
  }
  return frames;
}

void SliceRatioToMemcpy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& s = framedStream();
  std::string copy(s.size(), '\0');
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    const auto a = Clock::now();
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(sliceStream(bytesOf(s)));
    const auto b = Clock::now();
    for (int i = 0; i < 20; ++i) {
      std::memcpy(copy.data(), s.data(), s.size());
      benchmark::ClobberMemory();
    }
    const auto c = Clock::now();
    ours += b - a;
    peer += c - b;
  }
  state.counters["memcpy_over_ours"] =
      std::chrono::duration<double>(peer).count() / std::chrono::duration<double>(ours).count();
  state.SetBytesProcessed(state.iterations() * 20 * static_cast<std::int64_t>(s.size()));
}
BENCHMARK(SliceRatioToMemcpy)->Name("GatewayWire/sliceRatioToMemcpy")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nimbar
