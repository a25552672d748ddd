// Service names, protocol check, peer policy, the interface table and the envelope.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <atomic>
#include <set>
#include <thread>

#include "kit/foundation/testing.h"
#include "kit/xpc/daemon_connection.h"
#include "kit/xpc/daemon_info.h"
#include "kit/xpc/daemon_listener.h"
#include "kit/xpc/service_name.h"
#include "kit/xpc/xpc_envelope.h"
#include "kit/xpc/xpc_interface.h"
#include "kit/ipc/channel.h"

namespace nimbar {
namespace {

struct Measure {
  double value = 0;
  bool operator==(const Measure&) const = default;
};
constexpr auto recordOf(std::type_identity<Measure>) {
  return codec::record<Measure>(codec::kPlainRules, codec::field("value", &Measure::value));
}

using nimbar::testing::errorOf;

TEST(ServiceName, DebugNameIsReleaseDevAndEightHexDigitsOfTheRootBytes) {
  EXPECT_EQ(ServiceName::release, "com.ulmora.nimbar.daemon");
  EXPECT_EQ(machServiceName, ServiceName::release);
  // SHA-256("") starts e3b0c442; SHA-256("abc") starts ba7816bf.
  EXPECT_EQ(ServiceName::debug(""), "com.ulmora.nimbar.daemon.dev.e3b0c442");
  EXPECT_EQ(ServiceName::debug("abc"), "com.ulmora.nimbar.daemon.dev.ba7816bf");
  for (std::string root : {"/Users/a/nimbar", "/Users/a/nimbar/", "é"}) EXPECT_EQ(ServiceName::debug(root).size(), 37u);
  EXPECT_NE(ServiceName::debug("/r"), ServiceName::debug("/r/"));
}

TEST(ProtocolVersion, OnlyEqualNumbersPass) {
  EXPECT_EQ(ProtocolVersion::current, 37);
  EXPECT_NO_THROW(ProtocolVersion::check(37, 37));
  for (std::int64_t daemon : {36, 38, 0}) {
    const NimbarError e = errorOf([&] { ProtocolVersion::check(37, daemon); });
    EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
    EXPECT_EQ(e.message(), "Restart Nimbar to finish updating");
  }
}

TEST(PeerPolicy, TeamIdentifierCheckAndRequirement) {
  struct Case {
    std::string team;
    bool valid;
  };
  const Case cases[] = {{"ABCDE12345", true},  {"ABCDE1234", false}, {"ABCDE123456", false},
                        {"ABCDe12345", false}, {"", false},          {"ABCD\xC3\x89" "1234", false},
                        {"ABCDE 1234", false}, {"ABCDE\"1234", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(PeerPolicy::isValid(c.team), c.valid) << c.team;
    if (c.valid) {
      const std::string r = PeerPolicy::releaseRequirement(c.team);
      EXPECT_EQ(r, "anchor apple generic and certificate leaf[subject.OU] = \"" + c.team + "\"");
      EXPECT_EQ(r.size(), 68u);
      EXPECT_EQ(PeerPolicy::forThisBuild(c.team), PeerPolicy(PeerPolicy::Signed{r}));
    } else {
      const NimbarError e = errorOf([&] { PeerPolicy::forThisBuild(c.team); });
      EXPECT_EQ(e.code(), NimbarError::Code::internal);
      EXPECT_EQ(e.message(), "This build has no valid team identifier, so Nimbar will not connect.");
    }
  }
}

TEST(PeerPolicy, AcceptsAndEquality) {
  const PeerPolicy same = PeerPolicy::debug(501);
  EXPECT_TRUE(same.accepts(501));
  EXPECT_FALSE(same.accepts(502));
  EXPECT_FALSE(same.accepts(0));
  EXPECT_EQ(PeerPolicy::debug(), PeerPolicy::debug(static_cast<std::uint32_t>(::geteuid())));
  const PeerPolicy signedPolicy = PeerPolicy::release("ABCDE12345");
  EXPECT_TRUE(signedPolicy.accepts(0));
  EXPECT_TRUE(signedPolicy.accepts(12345));
  EXPECT_NE(signedPolicy, same);
  EXPECT_NE(PeerPolicy::debug(1), PeerPolicy::debug(2));
  EXPECT_EQ(PeerPolicy::release("ABCDE12345"), signedPolicy);
}

TEST(PeerPolicy, SignedAdmitsOnlyOurUserRunningAProgramOfThisInstallation) {
  const PeerPolicy p = PeerPolicy::release("ABCDE12345");
  const auto me = ipc::PeerCredentials{::getpid(), ::geteuid(), ::getegid()};
  EXPECT_TRUE(p.admits(me));
  EXPECT_FALSE(p.admits({me.pid, me.uid + 1, me.gid}));
  // pid 1 runs a program outside the build tree.
  EXPECT_FALSE(p.admits({1, me.uid, me.gid}));
  EXPECT_FALSE(PeerPolicy(PeerPolicy::Signed{""}).admits(me));
  EXPECT_TRUE(PeerPolicy::debug().admits(me));
  EXPECT_FALSE(PeerPolicy::debug(me.uid + 1).admits(me));
}

TEST(XPCInterface, SeventyThreeMethodsByShape) {
  const auto methods = daemonMethods();
  ASSERT_EQ(methods.size(), 73u);
  std::set<std::string_view> selectors;
  std::size_t requestOnly = 0, terminal = 0;
  for (const auto& m : methods) {
    EXPECT_TRUE(selectors.insert(m.selector).second) << m.selector;
    if (m.arguments().size() == 1 && m.arguments()[0] == XPCArgumentKind::requestJSON &&
        m.reply == XPCReplyKind::payloadError) {
      ++requestOnly;
    }
    if (m.reply != XPCReplyKind::payloadError) ++terminal;
  }
  EXPECT_EQ(requestOnly, 48u);
  EXPECT_EQ(terminal, 4u);
  const auto iface = XPCInterface::daemon();
  EXPECT_NE(iface, XPCInterface::daemon());
  struct Row {
    std::string_view selector;
    std::string_view logName;
  };
  for (const Row& r : {Row{"helloWithClientVersion:reply:", "hello"}, Row{"listRunsWithFilter:reply:", "listRuns"},
                       Row{"setRunLabel:reply:", "setRunLabel"}, Row{"listImagesWithReply:", "listImages"},
                       Row{"readBuildLogWithBuildId:offset:reply:", "readBuildLog"},
                       Row{"startRunWithRequest:progress:reply:", "startRun"}}) {
    const XPCMethod* m = iface->method(r.selector);
    ASSERT_NE(m, nullptr) << r.selector;
    EXPECT_EQ(m->logName(), r.logName);
  }
  const XPCMethod* start = iface->method(iface->progressMethod());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->arguments()[iface->progressArgument()], XPCArgumentKind::progressObject);
  EXPECT_EQ(start->reply, XPCReplyKind::payloadTerminalError);
  const XPCMethod* import = iface->method(iface->fileArrayMethod());
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(import->arguments()[iface->fileArrayArgument()], XPCArgumentKind::fileHandles);
  EXPECT_EQ(iface->method("noSuchMethod:reply:"), nullptr);
}

TEST(XPCEnvelope, DaemonInfoIsSortedCompactJSONWithBothKeysRequired) {
  EXPECT_EQ(XPCEnvelope::encode(DaemonInfo{37, "1.2"}), R"({"daemonVersion":"1.2","protocolVersion":37})");
  EXPECT_EQ(XPCEnvelope::decode<DaemonInfo>(R"({"protocolVersion":37,"daemonVersion":"x"})"), (DaemonInfo{37, "x"}));
  for (const char* bad : {R"({"protocolVersion":37})", R"({"daemonVersion":"x"})", "[", R"({"daemonVersion":"x","protocolVersion":"37"})"}) {
    const NimbarError e = errorOf([&] { XPCEnvelope::decode<DaemonInfo>(bad); });
    EXPECT_EQ(e.code(), NimbarError::Code::internal);
    EXPECT_EQ(e.message().rfind("Could not read a message: ", 0), 0u) << bad;
  }
}

TEST(XPCEnvelope, ReplyValuesFromOutcomes) {
  const NimbarError notFound(NimbarError::Code::notFound, "The run does not exist.");
  EXPECT_EQ(XPCEnvelope::reply(XPCOutcome<DaemonInfo>(notFound)),
            (XPCReplyValues{std::nullopt, R"({"code":"notFound","message":"The run does not exist."})"}));
  EXPECT_EQ(XPCEnvelope::reply(XPCOutcome<DaemonInfo>(DaemonInfo{1, "v"})),
            (XPCReplyValues{R"({"daemonVersion":"v","protocolVersion":1})", std::nullopt}));
  const auto bad = XPCEnvelope::reply(XPCOutcome<Measure>(Measure{std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(bad.payload);
  ASSERT_TRUE(bad.error);
  const NimbarError e = XPCEnvelope::decodeError(*bad.error);
  EXPECT_EQ(e.code(), NimbarError::Code::internal);
  EXPECT_EQ(e.message().rfind("Could not encode a message: ", 0), 0u);
}

TEST(XPCEnvelope, DecodeReplyLetsTheErrorWin) {
  struct Case {
    std::optional<std::string> payload, error;
    std::optional<DaemonInfo> value;
    NimbarError::Code code;
    std::string messageStart;
  };
  const std::string info = R"({"daemonVersion":"v","protocolVersion":37})";
  const std::string err = R"({"code":"conflict","message":"Busy."})";
  const Case cases[] = {
      {info, std::nullopt, DaemonInfo{37, "v"}, NimbarError::Code::internal, ""},
      {info, err, std::nullopt, NimbarError::Code::conflict, "Busy."},
      {info, std::string(R"({"code":"nope","message":"x"})"), std::nullopt, NimbarError::Code::internal,
       "Could not read a message: "},
      {std::nullopt, std::nullopt, std::nullopt, NimbarError::Code::internal, "The daemon sent an empty reply."},
      {std::string("{}"), std::nullopt, std::nullopt, NimbarError::Code::internal, "Could not read a message: "},
  };
  for (const Case& c : cases) {
    if (c.value) {
      EXPECT_EQ(XPCEnvelope::decodeReply(std::type_identity<DaemonInfo>{}, c.payload, c.error), *c.value);
      continue;
    }
    const NimbarError e = errorOf([&] { XPCEnvelope::decodeReply(std::type_identity<DaemonInfo>{}, c.payload, c.error); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message().rfind(c.messageStart, 0), 0u) << e.message();
  }
}

TEST(PendingCall, ResumesOnceWhenSeveralSidesFinishItAtOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> resumed{0};
    std::atomic<int> finished{0};
    auto pc = std::make_shared<PendingCall<DaemonInfo>>([&](XPCOutcome<DaemonInfo>) { ++resumed; });
    pc->setOnFinish([&] { ++finished; });
    std::thread reply([&] { pc->finish(std::string(R"({"daemonVersion":"v","protocolVersion":37})"), std::nullopt); });
    std::thread interruption([&] { pc->fail(NimbarError(NimbarError::Code::internal, "x")); });
    std::thread closing([&] { pc->fail(NimbarError(NimbarError::Code::internal, "y")); });
    reply.join();
    interruption.join();
    closing.join();
    ASSERT_EQ(resumed.load(), 1);
    ASSERT_EQ(finished.load(), 1);
    EXPECT_FALSE(pc->take());
  }
}

TEST(DaemonListenerTarget, Equality) {
  using T = DaemonListener::Target;
  EXPECT_EQ(T::anonymous(), T::anonymous());
  EXPECT_EQ(T::machService("a"), T::machService("a"));
  EXPECT_NE(T::machService("a"), T::machService("b"));
  EXPECT_NE(T::anonymous(), T::machService("a"));
}

TEST(DaemonListener, SignedPolicyWithoutRequirementRefusesToListen) {
  bool exported = false;
  const NimbarError e = errorOf([&] {
    DaemonListener l(DaemonListener::Target::anonymous(), PeerPolicy(PeerPolicy::Signed{""}), [&] {
      exported = true;
      return std::shared_ptr<NimbarDaemonProtocol>();
    });
  });
  EXPECT_EQ(e.code(), NimbarError::Code::internal);
  EXPECT_EQ(e.message(), "This build has no code signing requirement, so the daemon will not listen.");
  EXPECT_FALSE(exported);
}

}  // namespace
}  // namespace nimbar
