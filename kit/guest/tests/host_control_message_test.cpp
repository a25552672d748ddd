#include "kit/guest/host_control_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/guest/tests/refusal.h"

namespace nimbar {
namespace {

using testing::refusal;

std::string msg(std::string_view context, std::string_view detail) {
  return "Refused a vsock message (" + std::string(context) + "): " + std::string(detail) + ".";
}
std::string checked(std::string_view type, std::string_view detail) {
  return msg("control, host to guest, " + std::string(type), detail);
}

std::string refusalOf(std::string_view payload) {
  return refusal([&] { HostControlMessage::decode(payload); });
}

ConfigureRun baseRun() {
  ConfigureRun m;
  m.runId = "run_01HZY3";
  m.mountPath = "/work";
  m.guestUser = {"agent", 1000, 1000, "/home/agent"};
  m.workingFolder = "/work/src";
  m.environment = {{"PATH", "/usr/bin"}, {"EMPTY", ""}};
  m.argv = {"claude", ""};
  m.vmLocalFolders = {"node_modules"};
  m.homeFiles = {{".config/a", "0644", toBytes("x")}};
  m.persist = {"~/.claude"};
  return m;
}

TEST(HostControlMessage, DecodesOrRefusesPayloads) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"poweroff"})", ""},
      {R"({"type":"poweroff","x":1})", msg("poweroff", "unknown field \"x\"")},
      {R"({"type":"collectManifest"})", ""},
      {R"({"type":"Poweroff"})", msg("control, host to guest", "unknown message type \"Poweroff\"")},
      {R"({"type":"provisionStep","index":0,"name":"n","script":""})", msg("provisionStep", "missing field \"timeoutMs\"")},
      {R"({"type":"provisionStep","index":0,"name":"n","script":"","timeoutMs":0})", checked("provisionStep", "\"timeoutMs\" is 0, outside 1 to 86400000")},
      {R"({"type":"provisionStep","index":9999,"name":"n","script":"","timeoutMs":86400000})", ""},
      {R"({"type":"provisionStep","index":10000,"name":"n","script":"","timeoutMs":1})", checked("provisionStep", "\"index\" is 10000, outside 0 to 9999")},
      {R"({"type":"provisionStep","index":1,"name":"","script":"","timeoutMs":1})", checked("provisionStep", "\"name\" is empty")},
      {R"({"type":"cleanImage","projectPath":""})", ""},
      {R"({"type":"cleanImage","projectPath":"rel"})", checked("cleanImage", "\"projectPath\" holds a character it may not hold")},
      {R"({"type":"configureBuild","buildId":"b1","caCertificate":"","environment":{}})", ""},
      {R"({"type":"configureBuild","buildId":"b1","caCertificate":"","environment":[]})", msg("configureBuild", "\"environment\" is a list, not an object")},
      {R"({"type":"configureBuild","buildId":"b1","caCertificate":"","environment":{"A":1}})", msg("configureBuild", "\"environment\" is a number, not an object of strings")},
      {R"({"type":"configureBuild","buildId":"","caCertificate":"","environment":{}})", checked("configureBuild", "\"buildId\" is empty")},
      {R"({"type":"configureBuild","buildId":"b","caCertificate":"","environment":{"1A":"x","2B":"y"}})", checked("configureBuild", "\"environment\" holds a character it may not hold")},
      {R"({"type":"startAgent","columns":80,"rows":24,"term":"xterm-256color","stdin":"tty","stdout":"pipe","stderr":"pipe"})", ""},
      {R"({"type":"startAgent","columns":0,"rows":24,"term":"xterm","stdin":"tty","stdout":"tty","stderr":"tty"})", checked("startAgent", "\"columns\" is 0, outside 1 to 65535")},
      {R"({"type":"startAgent","columns":1,"rows":24,"term":"xterm","stdin":"file","stdout":"tty","stderr":"tty"})", msg("startAgent", "\"stdin\" is \"file\", not one of tty, pipe")},
      {R"({"type":"startAgent","columns":1,"rows":24,"term":"x term","stdin":"tty","stdout":"tty","stderr":"tty"})", checked("startAgent", "\"term\" holds a character it may not hold")},
      {R"({"type":"signal","name":"KILL"})", ""},
      {R"({"type":"signal","name":"term"})", msg("signal", "\"name\" is \"term\", not one of TERM, INT, HUP, QUIT, KILL")},
      {R"({"type":"flush","token":""})", checked("flush", "\"token\" is empty")},
      {R"({"type":"contextList","request":0,"entry":"notes"})", ""},
      {R"({"type":"contextList","request":0,"entry":""})", checked("contextList", "\"entry\" is empty")},
      {R"({"type":"contextRead","request":1,"entry":"notes","index":63})", ""},
      {R"({"type":"contextRead","request":1,"entry":"notes","index":64})", checked("contextRead", "\"index\" is 64, outside 0 to 63")},
      {R"({"type":"contextRead","request":9007199254740992,"entry":"notes","index":1})", msg("control, host to guest", "a number beyond 2^53 - 1 at byte 32")},
      {R"({"type":"configureSession","mountPath":"/data/p","caCertificate":"","idleSeconds":60})", ""},
      {R"({"type":"configureSession","mountPath":"/data/p","caCertificate":"","idleSeconds":59})", checked("configureSession", "\"idleSeconds\" is 59, outside 60 to 86400")},
      {R"({"type":"configureSession","mountPath":"/data/p","caCertificate":"","idleSeconds":86401})", checked("configureSession", "\"idleSeconds\" is 86401, outside 60 to 86400")},
      {R"({"type":"configureSession","mountPath":"/root/project","caCertificate":"","idleSeconds":60})", checked("configureSession", "\"mountPath\" overlaps /root")},
      {R"({"type":"configureSession","mountPath":"/usr/local/src","caCertificate":"","idleSeconds":60})", checked("configureSession", "\"mountPath\" overlaps /usr")},
      {R"({"type":"configureSession","mountPath":"/","caCertificate":"","idleSeconds":60})", checked("configureSession", "\"mountPath\" holds a character it may not hold")},
      {R"({"type":"configureSession","mountPath":"/a/","caCertificate":"","idleSeconds":60})", checked("configureSession", "\"mountPath\" holds a character it may not hold")},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.payload), c.error) << c.payload;
}

TEST(HostControlMessage, WritesMembersInKeyOrder) {
  EXPECT_EQ(HostControlMessage{Poweroff{}}.payload(), R"({"type":"poweroff"})");
  EXPECT_EQ(HostControlMessage{CollectManifest{}}.payload(), R"({"type":"collectManifest"})");
  const HostControlMessage start{StartAgent{80, 24, "xterm", AgentStream::tty, AgentStream::pipe, AgentStream::tty}};
  EXPECT_EQ(start.payload(),
            R"({"columns":80,"rows":24,"stderr":"tty","stdin":"tty","stdout":"pipe","term":"xterm","type":"startAgent"})");
  EXPECT_EQ((HostControlMessage{ContextRead{1, "notes", 2}}.payload()),
            R"({"entry":"notes","index":2,"request":1,"type":"contextRead"})");
  EXPECT_EQ((HostControlMessage{ConfigureBuild{"b", "", {}}}.payload()),
            R"({"buildId":"b","caCertificate":"","environment":{},"type":"configureBuild"})");
  const std::vector<HostControlMessage> messages = {
      start,
      {SignalAgent{RunSignal::kill}},
      {ConfigureBuild{"b", "PEM", {{"B", "2"}, {"A", "1"}}}},
      {ProvisionStep{3, "install", "apt-get install -y git\n", 60000}},
      {ConfigureSession{"/data/p", "", 600}},
      {Flush{"0123456789abcdef0123456789abcdef"}},
      {baseRun()},
  };
  for (const auto& m : messages) EXPECT_EQ(HostControlMessage::decode(m.payload()), m) << m.payload();
  EXPECT_EQ(refusal([] { (void)HostControlMessage{StartAgent{0, 24, "xterm"}}.payload(); }),
            checked("startAgent", "\"columns\" is 0, outside 1 to 65535"));
}

// The map reader refuses a long environment before any check runs; a message built in memory is
// refused by the count check before it is written.
TEST(HostControlMessage, EnvironmentOf64PassesAnd65IsRefused) {
  ConfigureBuild build{"b", "", {}};
  for (int i = 0; i < 64; ++i) build.environment["V" + std::to_string(i)] = "x";
  EXPECT_EQ(refusal([&] { HostControlMessage{build}.validate(); }), "");
  const std::string payload = HostControlMessage{build}.payload();
  build.environment["V64"] = "x";
  EXPECT_EQ(refusal([&] { (void)HostControlMessage{build}.payload(); }),
            checked("configureBuild", "\"environment\" has more than 64 entries"));
  std::string longer = payload;
  longer.insert(longer.find("\"environment\":{") + 15, "\"V64\":\"x\",");
  EXPECT_EQ(refusalOf(longer), msg("configureBuild", "\"environment\" has more than 64 entries"));
}

TEST(RunSignal, NumbersBothWays) {
  EXPECT_EQ(runSignalFromNumber(9), RunSignal::kill);
  EXPECT_EQ(runSignalFromNumber(15), RunSignal::term);
  EXPECT_EQ(runSignalFromNumber(0), std::nullopt);
  EXPECT_EQ(runSignalFromNumber(6), std::nullopt);
  EXPECT_EQ(signalNumber(RunSignal::hup), 1);
}

// ---------------------------------------------------------------------------------------------

TEST(ConfigureRun, WritesDefaultsAndLeavesOutEmptyOptionalLists) {
  const std::string payload = HostControlMessage{baseRun()}.payload();
  EXPECT_EQ(payload,
            R"({"argv":["claude",""],"caCertificate":"","environment":{"EMPTY":"","PATH":"/usr/bin"},)"
            R"("filesystemMode":"isolated","guestUser":{"gid":1000,"home":"/home/agent","name":"agent","uid":1000},)"
            R"("homeFiles":[{"data":"eA==","mode":"0644","path":".config/a"}],"mountPath":"/work","persist":["~/.claude"],)"
            R"("runId":"run_01HZY3","shareTag":"share","type":"configureRun","vmLocalFolders":["node_modules"],)"
            R"("workingFolder":"/work/src","workspaceSubpath":"workspace"})");
  ConfigureRun full = baseRun();
  full.volumes = {{"volumes/1", "/data"}};
  full.forwardPorts = {8080};
  full.systemFiles = {{"/etc/hosts", "0644", toBytes("127.0.0.1 x\n")}};
  full.contextFiles = {{"notes", RunContextBase::workspace, "NOTES.md", false}};
  const std::string written = HostControlMessage{full}.payload();
  EXPECT_NE(written.find(R"("forwardPorts":[8080])"), std::string::npos);
  EXPECT_NE(written.find(R"("type":"configureRun","vmLocalFolders":["node_modules"],"volumes":[{"mountPath":"/data","subpath":"volumes/1"}],"workingFolder")"),
            std::string::npos);
  EXPECT_EQ(HostControlMessage::decode(written), HostControlMessage{full});
}

TEST(ConfigureRun, ReadingRefusesPresentButEmptyAndMissingLists) {
  std::string payload = HostControlMessage{baseRun()}.payload();
  const auto with = [&](std::string_view member) {
    std::string p = payload;
    p.insert(1, std::string(member) + ",");
    return p;
  };
  EXPECT_EQ(refusalOf(with(R"("volumes":[])")), msg("configureRun", "\"volumes\" is present but empty"));
  EXPECT_EQ(refusalOf(with(R"("forwardPorts":[])")), msg("configureRun", "\"forwardPorts\" is present but empty"));
  EXPECT_EQ(refusalOf(with(R"("forwardPorts":["80"])")), msg("configureRun", "\"forwardPorts\" is a string, not a list of numbers"));
  EXPECT_EQ(refusalOf(with(R"("volumes":[{"subpath":"volumes/1"}])")), msg("configureRun volumes", "missing field \"mountPath\""));
  EXPECT_EQ(refusalOf(with(R"("extra":1)")), msg("configureRun", "unknown field \"extra\""));
  std::string noPersist = payload;
  noPersist.erase(noPersist.find(R"("persist":["~/.claude"],)"), std::string_view(R"("persist":["~/.claude"],)").size());
  EXPECT_EQ(refusalOf(noPersist), msg("configureRun", "missing field \"persist\""));
  std::string badUser = payload;
  badUser.replace(badUser.find(R"("uid":1000)"), 10, R"("uid":"1000")");
  EXPECT_EQ(refusalOf(badUser), msg("configureRun guestUser", "\"uid\" is a string, not a number"));
}

TEST(ConfigureRun, ChecksInOrder) {
  using Edit = std::function<void(ConfigureRun&)>;
  struct Case {
    Edit edit;
    std::string detail;
  };
  const auto files = [](int n, std::size_t size) {
    std::vector<RunHomeFile> out;
    for (int i = 0; i < n; ++i) out.push_back({"f" + std::to_string(i), "0644", Bytes(size)});
    return out;
  };
  const Case cases[] = {
      {[](ConfigureRun&) {}, ""},
      {[](ConfigureRun& m) { m.runId = "run 1"; }, "\"runId\" holds a character it may not hold"},
      {[](ConfigureRun& m) { m.shareTag = "tmp"; }, "\"shareTag\" is \"tmp\", not \"share\""},
      {[](ConfigureRun& m) { m.mountPath = "/"; }, "\"mountPath\" holds a character it may not hold"},
      {[](ConfigureRun& m) { m.workspaceSubpath = "ws"; }, "\"workspaceSubpath\" is \"ws\", not \"workspace\""},
      {[](ConfigureRun& m) { m.guestUser.name = "Agent"; }, "\"guestUser\" holds a character it may not hold"},
      {[](ConfigureRun& m) { m.guestUser.uid = 0; }, "\"guestUser uid\" is 0, outside 1 to 65534"},
      {[](ConfigureRun& m) { m.guestUser.uid = 65535; }, "\"guestUser uid\" is 65535, outside 1 to 65534"},
      {[](ConfigureRun& m) { m.guestUser.uid = 65534; m.guestUser.gid = 1; }, ""},
      {[](ConfigureRun& m) { m.guestUser.gid = 0; }, "\"guestUser gid\" is 0, outside 1 to 65534"},
      {[](ConfigureRun& m) { m.workingFolder = "/work"; }, ""},
      {[](ConfigureRun& m) { m.workingFolder = "/workspace"; }, "\"workingFolder\" is not the mount path or below it"},
      {[](ConfigureRun& m) { m.environment[""] = "x"; }, "\"environment\" is empty"},
      {[](ConfigureRun& m) { m.environment["A"] = "a\nb"; }, "\"environment\" holds a character it may not hold"},
      {[](ConfigureRun& m) { m.argv = {}; }, "\"argv\" has no entry"},
      {[](ConfigureRun& m) { m.argv = {"", "x"}; }, "\"argv\" is empty"},
      {[](ConfigureRun& m) { m.argv = {"a\tb\nc"}; }, ""},
      {[](ConfigureRun& m) { m.caCertificate = std::string("a\0b", 3); }, "\"caCertificate\" holds a character it may not hold"},
      {[](ConfigureRun& m) { m.vmLocalFolders = {"a", "b", "a"}; }, "\"vmLocalFolders\" names a folder twice"},
      {[](ConfigureRun& m) { m.vmLocalFolders = {"caf\xc3\xa9", "cafe\xcc\x81"}; }, "\"vmLocalFolders\" names a folder twice"},
      {[](ConfigureRun& m) { m.homeFiles = {{"a", "0755", {}}}; }, ""},
      {[](ConfigureRun& m) { m.homeFiles = {{"a", "644", {}}}; }, "\"homeFiles\" has a mode that is not 4 octal digits starting with 0"},
      {[](ConfigureRun& m) { m.homeFiles = {{"a", "1644", {}}}; }, "\"homeFiles\" has a mode that is not 4 octal digits starting with 0"},
      {[](ConfigureRun& m) { m.homeFiles = {{"a", "0648", {}}}; }, "\"homeFiles\" has a mode that is not 4 octal digits starting with 0"},
      {[&](ConfigureRun& m) { m.homeFiles = files(16, 16384); }, ""},
      {[&](ConfigureRun& m) { m.homeFiles = files(16, 16384); m.homeFiles[0].data.push_back({}); }, "\"homeFiles\" hold 262145 bytes, more than 262144"},
      {[&](ConfigureRun& m) { m.homeFiles = files(17, 0); }, "\"homeFiles\" has more than 16 entries"},
      {[](ConfigureRun& m) { m.homeFiles = {{"a/b", "0644", {}}, {"a/b", "0600", {}}}; }, "\"homeFiles\" names a path twice"},
      {[](ConfigureRun& m) { m.homeFiles = {{"a/b", "0644", {}}, {"a/b", "0600", Bytes(262145)}}; }, "\"homeFiles\" hold 262145 bytes, more than 262144"},
      {[](ConfigureRun& m) { m.persist = {"~/a", "~/a/b"}; }, "the \"persist\" entry \"~/a/b\" and the entry \"~/a\" lie one below the other"},
      {[](ConfigureRun& m) { m.volumes = {{"volumes/0", "/data"}}; }, "\"volumes\" entry 1 has the sub-folder \"volumes/0\", not \"volumes/1\""},
      {[](ConfigureRun& m) { m.volumes = std::vector<RunVolume>(9); }, "\"volumes\" has more than 8 entries"},
      {[](ConfigureRun& m) { m.volumes = {{"volumes/1", "/data"}, {"volumes/2", "/data/x"}}; }, "two \"volumes\" mount paths overlap"},
      {[](ConfigureRun& m) { m.volumes = {{"volumes/1", "/work/x"}}; }, "a \"volumes\" mount path overlaps the workspace's mount path"},
      {[](ConfigureRun& m) { m.volumes = {{"volumes/1", "/work"}}; }, "a \"volumes\" mount path overlaps the workspace's mount path"},
      {[](ConfigureRun& m) { m.mountPath = m.workingFolder = "/srv/work"; m.volumes = {{"volumes/1", "/srv"}}; },
       "a \"volumes\" mount path overlaps the workspace's mount path"},
      {[](ConfigureRun& m) { m.volumes = {{"volumes/1", "/home"}}; }, "a \"volumes\" mount path overlaps /home/agent, which the VM keeps for itself"},
      {[](ConfigureRun& m) { m.volumes = {{"volumes/1", "/var/data"}}; }, "a \"volumes\" mount path overlaps /var, which the VM keeps for itself"},
      {[](ConfigureRun& m) { m.forwardPorts = {80, 80}; }, "\"forwardPorts\" names port 80 twice"},
      {[](ConfigureRun& m) { m.forwardPorts = {0}; }, "\"forwardPorts\" is 0, outside 1 to 65535"},
      {[](ConfigureRun& m) { m.forwardPorts = {65535}; }, ""},
      {[](ConfigureRun& m) { m.forwardPorts = std::vector<std::int64_t>(17, 1); }, "\"forwardPorts\" has more than 16 entries"},
      {[](ConfigureRun& m) { m.systemFiles = {{"/etc", "0644", {}}}; }, "a \"systemFiles\" path is not below /etc/"},
      {[](ConfigureRun& m) { m.systemFiles = {{"/usr/etc/x", "0644", {}}}; }, "a \"systemFiles\" path is not below /etc/"},
      {[](ConfigureRun& m) { m.systemFiles = {{"/etc/x", "0755", {}}}; }, "a \"systemFiles\" mode is not 0644 or 0600"},
      {[](ConfigureRun& m) { m.systemFiles = {{"/etc/x", "0644", toBytes("a")}, {"/etc/x", "0600", {}}}; }, "\"systemFiles\" names a path twice"},
      {[](ConfigureRun& m) { m.systemFiles = {{"/etc/a", "0644", Bytes(4096)}, {"/etc/b", "0644", Bytes(4096)}}; }, ""},
      {[](ConfigureRun& m) { m.systemFiles = {{"/etc/a", "0644", Bytes(4096)}, {"/etc/b", "0644", Bytes(4097)}}; }, "\"systemFiles\" hold 8193 bytes, more than 8192"},
      {[](ConfigureRun& m) { m.contextFiles = {{"notes", RunContextBase::home, "a", false}, {"notes", RunContextBase::home, "b", false}}; }, "\"contextFiles\" names an id twice"},
      {[](ConfigureRun& m) { m.contextFiles = {{"a", RunContextBase::home, "x", false}, {"b", RunContextBase::home, "x", true}}; }, ""},
      {[](ConfigureRun& m) { m.contextFiles = {{std::string(33, 'a'), RunContextBase::home, "x", false}}; }, "\"contextFiles id\" is 33 bytes, more than 32"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ConfigureRun m = baseRun();
    cases[i].edit(m);
    EXPECT_EQ(refusal([&] { HostControlMessage{m}.validate(); }),
              cases[i].detail.empty() ? "" : checked("configureRun", cases[i].detail))
        << "case " << i;
  }
}

TEST(ConfigureRun, MountPathRules) {
  EXPECT_EQ(ConfigureRun::mountPathRefusal("/", "/home/agent"), "is the root folder");
  EXPECT_EQ(ConfigureRun::mountPathRefusal("/a/..", "/home/agent"), "is the root folder");
  EXPECT_EQ(ConfigureRun::mountPathRefusal("/home", "/home/agent"), "overlaps /home/agent, which the VM keeps for itself");
  EXPECT_EQ(ConfigureRun::mountPathRefusal("/usr/local/data", "/home/agent"), "overlaps /usr, which the VM keeps for itself");
  EXPECT_EQ(ConfigureRun::mountPathRefusal("/srv/../etc/x", "/home/agent"), "overlaps /etc, which the VM keeps for itself");
  EXPECT_EQ(ConfigureRun::mountPathRefusal("/data", "/home/agent"), std::nullopt);
  EXPECT_TRUE(ConfigureRun::overlaps("/a/b/../c", "/a/c"));
  EXPECT_FALSE(ConfigureRun::overlaps("/work", "/workspace"));
  EXPECT_TRUE(ConfigureRun::overlaps("/", "/x"));
  EXPECT_EQ(ConfigureRun::volumeSubpath(0), "volumes/1");
  EXPECT_EQ(ConfigureRun::volumeSubpath(7), "volumes/8");
}

}  // namespace
}  // namespace nimbar
