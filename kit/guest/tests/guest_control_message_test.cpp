#include "kit/guest/guest_control_message.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/guest/tests/refusal.h"

namespace nimbar {
namespace {

using testing::refusal;

const std::string kHello =
    R"({"type":"hello","protocolNumber":8,"guestVersion":"1.2.3","os":"Debian 12","bootTime":1700000000000000,)"
    R"("imageId":"img_1","guestInstanceId":"g-1","nextAnswer":1)";

std::string hello(std::string_view extra = "") { return kHello + std::string(extra) + "}"; }
std::string helloWith(std::string_view from, std::string_view to) {
  std::string h = hello();
  h.replace(h.find(from), from.size(), to);
  return h;
}

std::string refusalOf(std::string_view payload, std::int64_t current = GuestProtocol::current) {
  return refusal([&] { GuestControlMessage::decode(payload, current); });
}

const std::string kOlder(GuestProtocol::olderGuestMessage);
const std::string kNewer(GuestProtocol::newerGuestMessage);

std::string msg(std::string_view context, std::string_view detail) {
  return "Refused a vsock message (" + std::string(context) + "): " + std::string(detail) + ".";
}
std::string checked(std::string_view type, std::string_view detail) {
  return msg("control, guest to host, " + std::string(type), detail);
}

TEST(GuestControlMessage, DecodesOrRefusesPayloads) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {hello(), ""},
      {helloWith("\"protocolNumber\":8", "\"protocolNumber\":6"), ""},
      {helloWith("\"protocolNumber\":8", "\"protocolNumber\":5"), kOlder},
      {hello(",\"extra\":1"), msg("hello", "unknown field \"extra\"")},
      {helloWith("\"protocolNumber\":8", "\"protocolNumber\":5") + "", kOlder},
      {helloWith("\"protocolNumber\":8,", "\"protocolNumber\":5,\"extra\":1,"), kOlder},
      {helloWith("\"protocolNumber\":8,", "\"protocolNumber\":9,\"extra\":1,"), kNewer},
      {helloWith("\"protocolNumber\":8", "\"protocolNumber\":\"8\""), msg("hello", "\"protocolNumber\" is a string, not a number")},
      {helloWith("\"protocolNumber\":8", "\"protocolNumber\":70000"), checked("hello", "\"protocolNumber\" is 70000, outside 1 to 65535")},
      {helloWith("\"imageId\":\"img_1\"", "\"imageId\":\"\""), ""},
      {helloWith("\"guestInstanceId\":\"g-1\"", "\"guestInstanceId\":\"\""), checked("hello", "\"guestInstanceId\" is empty")},
      {helloWith("\"guestVersion\":\"1.2.3\"", "\"guestVersion\":\"1 2\""), checked("hello", "\"guestVersion\" holds a character it may not hold")},
      {helloWith("\"nextAnswer\":1", "\"nextAnswer\":0"), checked("hello", "\"nextAnswer\" is 0, outside 1 to 9007199254740991")},
      {helloWith(",\"nextAnswer\":1", ""), msg("hello", "missing field \"nextAnswer\"")},
      {R"({"type":"ready"})", ""},
      {R"({"type":"ready","x":1})", msg("ready", "unknown field \"x\"")},
      {R"({"type":"Ready"})", msg("control, guest to host", "unknown message type \"Ready\"")},
      {R"({"type":"status","state":"stateRestored"})", ""},
      {R"({"type":"status","state":"1x"})", checked("status", "\"state\" holds a character it may not hold")},
      {R"({"type":"stepResult","index":0,"exitCode":-1,"durationMs":5,"lastEventSequence":0})", ""},
      {R"({"type":"stepResult","index":0,"exitCode":-2,"durationMs":5,"lastEventSequence":0})", checked("stepResult", "\"exitCode\" is -2, outside -1 to 255")},
      {R"({"type":"stepResult","index":10000,"exitCode":0,"durationMs":5,"lastEventSequence":0})", checked("stepResult", "\"index\" is 10000, outside 0 to 9999")},
      {R"({"type":"flushed","token":"t","frozen":4194304,"synced":true})", ""},
      {R"({"type":"flushed","token":"t","frozen":4194305,"synced":true})", checked("flushed", "\"frozen\" is 4194305, outside 0 to 4194304")},
      {R"({"type":"flushed","token":"t","frozen":1,"synced":1})", msg("flushed", "\"synced\" is a number, not a boolean")},
      {R"({"type":"agentExited","code":255,"signal":65})", checked("agentExited", "\"signal\" is 65, outside 0 to 64")},
      {R"({"type":"permissionMode","mode":"plan"})", ""},
      {R"({"type":"permissionMode","mode":"Plan"})", msg("permissionMode", "\"mode\" is \"Plan\", not one of default, acceptEdits, plan, bypassPermissions")},
      {R"({"type":"heartbeat","sequence":1,"time":-1})", checked("heartbeat", "\"time\" is -1, outside 0 to 9007199254740991")},
      {R"({"type":"sessionCleaned","privilegeFault":"","foundFiles":["/root/.netrc"]})", ""},
      {R"({"type":"sessionCleaned","foundFiles":[]})", msg("sessionCleaned", "missing field \"privilegeFault\"")},
      {R"({"type":"sessionCleaned","privilegeFault":"a\nb","foundFiles":[]})", checked("sessionCleaned", "\"privilegeFault\" holds a character it may not hold")},
      {R"({"type":"sessionCleaned","privilegeFault":"","foundFiles":["rel"]})", checked("sessionCleaned", "\"foundFiles\" holds a character it may not hold")},
      {R"({"type":"contextData","request":1,"status":"notFound","size":0,"data":"","truncated":false})", ""},
      {R"({"type":"contextData","request":1,"status":"notFound","size":10,"data":"","truncated":false})", checked("contextData", "a failed status carries data")},
      {R"({"type":"contextData","request":1,"status":"ok","size":10,"data":"AAAAAA==","truncated":true})", ""},
      {R"({"type":"contextData","request":1,"status":"ok","size":10,"data":"AAAAAA==","truncated":false})", checked("contextData", "\"truncated\" does not match \"data\" and \"size\"")},
      {R"({"type":"contextData","request":1,"status":"ok","size":10,"data":"AAAAAAAAAAAAAA==","truncated":false})", ""},
      {R"({"type":"contextData","request":1,"status":"ok","size":10,"data":"AAAAAAAAAAAAAAAA","truncated":false})", checked("contextData", "\"data\" is longer than \"size\"")},
      {R"({"type":"contextData","request":1,"status":"OK","size":0,"data":"","truncated":false})", msg("contextData", "\"status\" is \"OK\", not one of ok, notFound, refused, failed")},
      {R"({"type":"contextListed","request":1,"status":"refused","files":[{"name":"a","size":1}]})", checked("contextListed", "\"files\" is not empty with a failed status")},
      {R"({"type":"contextListed","request":1,"status":"ok","files":[{"name":"a","size":1},{"name":"a","size":2}]})", checked("contextListed", "\"files\" names a file twice")},
      {R"({"type":"contextListed","request":1,"status":"ok","files":[{"name":"","size":1}]})", ""},
      {R"({"type":"contextListed","request":1,"status":"ok","files":[{"name":"a"}]})", msg("contextListed files", "missing field \"size\"")},
      {R"({"type":"contextListed","request":1,"status":"ok","files":[1]})", msg("contextListed", "\"files\" is a number, not a list of objects")},
      {R"({"type":"manifest","packages":[],"runtimeVersions":[],"setuidFiles":[]})", ""},
      {R"({"type":"manifest","packages":[{"name":"a","version":"1"}],"runtimeVersions":[],"setuidFiles":[]})", msg("manifest packages", "missing field \"architecture\"")},
      {R"({"type":"manifest","packages":[{"name":"a","version":"1","architecture":"x","arch":"y"}],"runtimeVersions":[],"setuidFiles":[]})", msg("manifest packages", "unknown field \"arch\"")},
      {R"({"type":"manifest","packages":[{"name":"a","version":1,"architecture":"x"}],"runtimeVersions":[],"setuidFiles":[]})", msg("manifest packages", "\"version\" is a number, not a string")},
      {R"({"type":"manifest","packages":[{"name":"a","version":1,"architecture":"x"},{"version":"1","architecture":"x"}],"runtimeVersions":[],"setuidFiles":[]})", msg("manifest packages", "missing field \"name\"")},
      {R"({"type":"manifest","packages":{},"runtimeVersions":[],"setuidFiles":[]})", msg("manifest", "\"packages\" is an object, not a list")},
      {R"({"type":"manifest","packages":["a"],"runtimeVersions":[],"setuidFiles":[]})", msg("manifest", "\"packages\" is a string, not a list of objects")},
      {R"({"type":"manifest","packages":[{"name":"a","version":"","architecture":"x"}],"runtimeVersions":[],"setuidFiles":[]})", checked("manifest", "\"packages\" is empty")},
      {R"({"type":"manifest","packages":[{"name":"a","version":"1","architecture":"x86_64_abcdefghij"}],"runtimeVersions":[],"setuidFiles":[]})", checked("manifest", "\"packages\" is 17 bytes, more than 16")},
      {R"({"type":"manifest","packages":[{"name":"a","version":"1","architecture":"arm 64"}],"runtimeVersions":[],"setuidFiles":[]})", checked("manifest", "\"packages\" holds a character it may not hold")},
      {R"({"type":"manifest","packages":[],"runtimeVersions":[],"setuidFiles":[{"path":"/","mode":"6755"}]})", ""},
      {R"({"type":"manifest","packages":[],"runtimeVersions":[],"setuidFiles":[{"path":"usr/bin/sudo","mode":"4755"}]})", checked("manifest", "\"setuidFiles\" holds a character it may not hold")},
      {R"({"type":"manifest","packages":[],"runtimeVersions":[],"setuidFiles":[{"path":"/a","mode":"1755"}]})", checked("manifest", "\"setuidFiles\" has a mode with neither the setuid nor the setgid bit")},
      {R"({"type":"manifest","packages":[],"runtimeVersions":[],"setuidFiles":[{"path":"/a","mode":"04755"}]})", checked("manifest", "\"setuidFiles\" has a mode that is not 4 octal digits")},
      {R"({"type":"manifest","packages":[],"runtimeVersions":[],"setuidFiles":[{"path":"/a","mode":"47a5"}]})", checked("manifest", "\"setuidFiles\" has a mode that is not 4 octal digits")},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.payload), c.error) << c.payload;
}

TEST(GuestControlMessage, HostProtocolDecidesWhichHellosPass) {
  const auto withNumber = [](int n) {
    return helloWith("\"protocolNumber\":8", "\"protocolNumber\":" + std::to_string(n));
  };
  for (int n : {6, 7, 8}) EXPECT_EQ(refusalOf(withNumber(n)), "") << n;
  EXPECT_EQ(refusalOf(withNumber(7), 9), kOlder);
  EXPECT_EQ(refusalOf(withNumber(9)), kNewer);
}

TEST(GuestControlMessage, TooManyPackagesAreRefusedByTheReader) {
  std::string packages;
  for (int i = 0; i < 2049; ++i) packages += std::string(i ? "," : "") + R"({"name":"p","version":"1","architecture":"all"})";
  EXPECT_EQ(refusalOf(R"({"type":"manifest","packages":[)" + packages + R"(],"runtimeVersions":[],"setuidFiles":[]})"),
            msg("manifest", "\"packages\" has more than 2048 entries"));
}

TEST(GuestControlMessage, HelloProtocolNumberIsLenient) {
  EXPECT_EQ(GuestControlMessage::helloProtocolNumber("not json"), std::nullopt);
  EXPECT_EQ(GuestControlMessage::helloProtocolNumber(R"({"type":"ready"})"), std::nullopt);
  EXPECT_EQ(GuestControlMessage::helloProtocolNumber(R"({"type":"hello","protocolNumber":0})"), std::nullopt);
  EXPECT_EQ(GuestControlMessage::helloProtocolNumber(R"({"type":"hello","protocolNumber":"7"})"), std::nullopt);
  EXPECT_EQ(GuestControlMessage::helloProtocolNumber(R"({"type":"hello","protocolNumber":7,"os":5})"), 7);
}

TEST(GuestControlMessage, EncodesCanonicallyAndReadsBack) {
  const auto hello = GuestControlMessage::decode(::nimbar::hello());
  EXPECT_EQ(hello.payload(),
            R"({"bootTime":1700000000000000,"guestInstanceId":"g-1","guestVersion":"1.2.3","imageId":"img_1",)"
            R"("nextAnswer":1,"os":"Debian 12","protocolNumber":8,"type":"hello"})");
  const std::vector<GuestControlMessage> messages = {
      hello,
      {GuestReady{}},
      {GuestManifest{}},
      {SessionCleaned{{"/root/.netrc"}, std::nullopt}},
      {SessionCleaned{{}, "sudo is setuid"}},
      {ContextData{4, ContextStatus::ok, 10, toBytes("abcd"), true}},
      {ContextListed{2, ContextStatus::ok, {{"a/b", 3}, {"c", 0}}}},
      {GuestPermissionMode{AgentLiveMode::defaultMode}},
      {GuestManifest{{{"bash", "5.2", "amd64"}}, {{"python", "3.11"}}, {{"/usr/bin/sudo", "4755"}}}},
  };
  for (const auto& m : messages) EXPECT_EQ(GuestControlMessage::decode(m.payload()), m) << m.payload();
  EXPECT_EQ(GuestControlMessage{GuestReady{}}.payload(), R"({"type":"ready"})");
  EXPECT_EQ(GuestControlMessage{GuestManifest{}}.payload(),
            R"({"packages":[],"runtimeVersions":[],"setuidFiles":[],"type":"manifest"})");
  EXPECT_EQ(GuestControlMessage{SessionCleaned{}}.payload(), R"({"foundFiles":[],"privilegeFault":"","type":"sessionCleaned"})");
  // Nothing is written for a message its own checks refuse.
  EXPECT_EQ(refusal([] { (void)GuestControlMessage{StepResult{10000, 0, 0, 0}}.payload(); }),
            checked("stepResult", "\"index\" is 10000, outside 0 to 9999"));
}

TEST(GuestControlMessage, FramesOfOtherTypesAreRefused) {
  EXPECT_EQ(refusal([] { GuestControlMessage::decode(Frame(2, toBytes(R"({"type":"ready"})"))); }),
            "Refused a vsock frame: unknown frame type 0x2.");
  EXPECT_EQ(refusal([] { GuestControlMessage::decode(Frame(255, Bytes{})); }),
            "Refused a vsock frame: unknown frame type 0xff.");
  EXPECT_EQ(GuestControlMessage::decode(GuestControlMessage{GuestReady{}}.frame()), GuestControlMessage{GuestReady{}});
}

TEST(ManifestSetuidFile, FlagsFollowTheSpecialBitsDigit) {
  struct Case {
    std::string mode;
    bool setuid, setgid;
  };
  const Case cases[] = {{"4755", true, false}, {"2755", false, true}, {"6755", true, true},
                        {"0755", false, false}, {"1755", false, false}, {"x755", false, false}};
  for (const auto& c : cases) {
    const ManifestSetuidFile f{"/a", c.mode};
    EXPECT_EQ(f.setuid(), c.setuid) << c.mode;
    EXPECT_EQ(f.setgid(), c.setgid) << c.mode;
  }
}

}  // namespace
}  // namespace nimbar
