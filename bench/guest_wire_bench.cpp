// Guest wire reading: the strict parser against nlohmann::json and simdjson on the same stream of
// guest and host messages (a hello, a step output chunk of 64 KiB, a configureRun), and the frame
// decoder against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/guest/frame.h"
#include "kit/guest/guest_control_message.h"
#include "kit/guest/guest_event_message.h"
#include "kit/guest/host_control_message.h"
#include "kit/guest/wire_json_parser.h"

namespace nimbar {
namespace {

std::vector<std::string> messageStream() {
  ConfigureRun run;
  run.runId = "run_01J0000000000000000000000";
  run.mountPath = "/work";
  run.guestUser = {"agent", 1000, 1000, "/home/agent"};
  run.workingFolder = "/work";
  for (int i = 0; i < 20; ++i) run.environment["VAR_" + std::to_string(i)] = "value number " + std::to_string(i);
  run.argv = {"claude", "--verbose", "--output-format", "stream-json"};
  run.caCertificate = "-----BEGIN CERTIFICATE-----\n" + std::string(1200, 'M') + "\n-----END CERTIFICATE-----\n";
  run.vmLocalFolders = {"node_modules", "target", ".venv"};
  run.homeFiles = {{".claude/settings.json", "0600", toBytes(std::string(900, '{'))}};
  run.persist = {"~/.claude", "~/.config/claude"};
  run.forwardPorts = {3000, 8080};
  Bytes output(65536);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::byte>((i * 7919) & 0xFF);
  return {
      GuestControlMessage{GuestHello{8, "0.9.1", "Debian GNU/Linux 12 (bookworm)", 1765000000000000, "img_abc", "9f2c", 1}}
          .payload(),
      GuestEventMessage{1, StepOutput{0, StepOutputStream::stdout, output}}.payload(),
      HostControlMessage{run}.payload(),
  };
}

std::int64_t totalBytes(const std::vector<std::string>& s) {
  std::int64_t n = 0;
  for (const auto& p : s) n += static_cast<std::int64_t>(p.size());
  return n;
}

void BM_GuestWireParse(benchmark::State& state) {
  const auto stream = messageStream();
  for (auto _ : state) {
    for (const auto& p : stream) {
      WireValue v = WireJSONParser(p, "bench").parseDocument();
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(stream));
}
BENCHMARK(BM_GuestWireParse);

void BM_GuestWireParseNlohmann(benchmark::State& state) {
  const auto stream = messageStream();
  for (auto _ : state) {
    for (const auto& p : stream) {
      auto v = nlohmann::json::parse(p);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(stream));
}
BENCHMARK(BM_GuestWireParseNlohmann);

void BM_GuestWireParseSimdjson(benchmark::State& state) {
  const auto stream = messageStream();
  std::vector<simdjson::padded_string> padded;
  for (const auto& p : stream) padded.emplace_back(p);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& p : padded) {
      auto doc = parser.parse(p);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(stream));
}
BENCHMARK(BM_GuestWireParseSimdjson);

// The whole road of a message: parse, field reading, base64, checks.
void BM_GuestWireDecodeMessages(benchmark::State& state) {
  const auto stream = messageStream();
  for (auto _ : state) {
    benchmark::DoNotOptimize(GuestControlMessage::decode(stream[0]));
    benchmark::DoNotOptimize(GuestEventMessage::decode(stream[1]));
    benchmark::DoNotOptimize(HostControlMessage::decode(stream[2]));
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(stream));
}
BENCHMARK(BM_GuestWireDecodeMessages);

// Sixteen 64 KiB frames read 64 KiB at a time, as the channel link reads them.
Bytes frameStream() {
  Bytes stream;
  for (int i = 0; i < 16; ++i) Frame(1, Bytes(65536, static_cast<std::byte>(i))).encodeInto(stream);
  return stream;
}

void BM_GuestFrameDecoder(benchmark::State& state) {
  const Bytes stream = frameStream();
  for (auto _ : state) {
    FrameDecoder decoder;
    std::size_t frames = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += 65536) {
      std::span<const std::byte> read(stream.data() + pos, std::min<std::size_t>(65536, stream.size() - pos));
      while (auto frame = decoder.next(read)) {
        benchmark::DoNotOptimize(frame->payload().data());
        ++frames;
      }
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_GuestFrameDecoder);

void BM_GuestFrameMemcpy(benchmark::State& state) {
  const Bytes stream = frameStream();
  Bytes copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_GuestFrameMemcpy);

}  // namespace
}  // namespace nimbar
