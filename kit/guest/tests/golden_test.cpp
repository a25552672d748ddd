// Golden byte vectors of frames and canonical message bodies, shared with the guest agent's tests:
// kit/guest/testdata/wire_golden.jsonl holds one JSON object per line, {"name", "kind", "hex"},
// where "hex" is the whole frame (header and canonical JSON payload) in lowercase hexadecimal and
// "kind" names the message set: guestControl, hostControl, event or ack.
// NIMBAR_UPDATE_GOLDEN=1 rewrites the file from the messages below.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <variant>

#include "kit/guest/guest_control_message.h"
#include "kit/guest/guest_event_message.h"
#include "kit/guest/host_control_message.h"

namespace nimbar {
namespace {

using Any = std::variant<GuestControlMessage, HostControlMessage, GuestEventMessage, EventAcknowledgement>;

struct Golden {
  std::string name;
  Any message;
};

std::vector<Golden> goldens() {
  ConfigureRun run;
  run.runId = "run_01J0000000000000000000000";
  run.mountPath = "/work";
  run.guestUser = {"agent", 1000, 1000, "/home/agent"};
  run.workingFolder = "/work";
  run.environment = {{"HOME", "/home/agent"}, {"TERM", "xterm-256color"}};
  run.argv = {"claude", "--verbose"};
  run.caCertificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  run.vmLocalFolders = {"node_modules"};
  run.homeFiles = {{".claude/settings.json", "0600", toBytes("{}")}};
  run.persist = {"~/.claude"};
  ConfigureRun full = run;
  full.volumes = {{"volumes/1", "/data"}};
  full.forwardPorts = {3000, 8080};
  full.systemFiles = {{"/etc/claude-code/managed-settings.json", "0644", toBytes("{\"a\":1}")}};
  full.contextFiles = {{"claude-md", RunContextBase::workspace, "CLAUDE.md", false}};
  return {
      {"hello", GuestControlMessage{GuestHello{8, "0.9.1", "Debian GNU/Linux 12 (bookworm)", 1765000000000000, "img_abc",
                                                "9f2c", 1}}},
      {"ready", GuestControlMessage{GuestReady{}}},
      {"status", GuestControlMessage{GuestStatus{"stateRestored"}}},
      {"heartbeat", GuestControlMessage{GuestHeartbeat{42, 1765000000123456}}},
      {"stepResult", GuestControlMessage{StepResult{2, -1, 1500, 17}}},
      {"manifest", GuestControlMessage{GuestManifest{{{"bash", "5.2.15-2+b2", "amd64"}},
                                                     {{"node", "20.11.1"}},
                                                     {{"/usr/bin/sudo", "4755"}}}}},
      {"agentExited", GuestControlMessage{AgentExited{0, 15}}},
      {"flushed", GuestControlMessage{Flushed{"0123456789abcdef0123456789abcdef", 3, true}}},
      {"contextListed", GuestControlMessage{ContextListed{5, ContextStatus::ok, {{"CLAUDE.md", 120}}}}},
      {"contextData", GuestControlMessage{ContextData{6, ContextStatus::ok, 5, toBytes("hello"), false}}},
      {"sessionCleaned", GuestControlMessage{SessionCleaned{{"/root/.netrc"}, std::nullopt}}},
      {"permissionMode", GuestControlMessage{GuestPermissionMode{AgentLiveMode::acceptEdits}}},
      {"configureBuild", HostControlMessage{ConfigureBuild{"build-1", "", {}}}},
      {"provisionStep", HostControlMessage{ProvisionStep{0, "base packages", "apt-get update\n", 600000}}},
      {"collectManifest", HostControlMessage{CollectManifest{}}},
      {"cleanImage", HostControlMessage{CleanImage{"/work"}}},
      {"poweroff", HostControlMessage{Poweroff{}}},
      {"configureRun", HostControlMessage{run}},
      {"configureRunFull", HostControlMessage{full}},
      {"startAgent", HostControlMessage{StartAgent{120, 40, "xterm-256color", AgentStream::tty, AgentStream::tty,
                                                  AgentStream::pipe}}},
      {"signal", HostControlMessage{SignalAgent{RunSignal::term}}},
      {"flush", HostControlMessage{Flush{"0123456789abcdef0123456789abcdef"}}},
      {"contextList", HostControlMessage{ContextList{5, "claude-md"}}},
      {"contextRead", HostControlMessage{ContextRead{6, "claude-md", 0}}},
      {"configureSession", HostControlMessage{ConfigureSession{"/work", "", 1800}}},
      {"stepOutput", GuestEventMessage{1, StepOutput{0, StepOutputStream::stdout, toBytes("Reading package lists...\n")}}},
      {"ack", EventAcknowledgement{64}},
  };
}

std::string kindOf(const Any& m) {
  static const char* kinds[] = {"guestControl", "hostControl", "event", "ack"};
  return kinds[m.index()];
}

std::string hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : bytes) {
    out += digits[static_cast<unsigned>(b) >> 4];
    out += digits[static_cast<unsigned>(b) & 15];
  }
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

const std::string kPath = std::string(NIMBAR_SOURCE_DIR) + "/kit/guest/testdata/wire_golden.jsonl";

TEST(WireGolden, FramesMatchTheSharedVectorsBothWays) {
  const auto table = goldens();
  if (const char* update = std::getenv("NIMBAR_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream out(kPath);
    for (const auto& g : table) {
      const Frame frame = std::visit([](const auto& m) { return m.frame(); }, g.message);
      out << nlohmann::json{{"name", g.name}, {"kind", kindOf(g.message)}, {"hex", hex(frame.encoded())}}.dump() << "\n";
    }
  }
  std::ifstream in(kPath);
  ASSERT_TRUE(in) << kPath;
  std::map<std::string, nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    lines[j.at("name").get<std::string>()] = j;
  }
  ASSERT_EQ(lines.size(), table.size());
  for (const auto& g : table) {
    SCOPED_TRACE(g.name);
    ASSERT_TRUE(lines.count(g.name));
    const auto& j = lines[g.name];
    EXPECT_EQ(j.at("kind").get<std::string>(), kindOf(g.message));
    const Bytes bytes = unhex(j.at("hex").get<std::string>());
    const Frame written = std::visit([](const auto& m) { return m.frame(); }, g.message);
    EXPECT_EQ(hex(written.encoded()), j.at("hex").get<std::string>());
    const auto frames = FrameDecoder::decodeAll(bytes);
    ASSERT_EQ(frames.size(), 1u);
    const Any read = std::visit(
        [&](const auto& m) -> Any { return std::decay_t<decltype(m)>::decode(frames[0]); }, g.message);
    EXPECT_EQ(read, g.message);
  }
}

}  // namespace
}  // namespace nimbar
