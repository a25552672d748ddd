#include <gtest/gtest.h>

#include "kit/activity/mac_copy_change.h"
#include "kit/activity/port_forward_state.h"
#include "kit/activity/tests/decode_support.h"

namespace nimbar::test {
namespace {

const std::string kRun = "run_01HZY8Z3V6Q2W4E5R6T7Y8X9K0";

TEST(MacCopyChange, PathValidity) {
  struct Case {
    std::string folder, path;
    bool valid;
  };
  const Case cases[] = {
      {"/Users/me/p", "a/b.txt", true},
      {"/", "a", true},
      {"Users/me", "a", false},
      {"/p", "", false},
      {"/p", "a//b", false},
      {"/p", "a/b/", false},
      {"/p", "/a", false},
      {"/p", "./a", false},
      {"/p", "a/../b", false},
      {"/p", ".", false},
      {"/p", "..", false},
      {"/p", ".hidden/...", true},
      {"/p", std::string(1024, 'a'), true},
      {"/p", std::string(1025, 'a'), false},
      {"/" + std::string(1023, 'a'), "a", true},
      {"/" + std::string(1024, 'a'), "a", false},
      {"/p", std::string(1022, 'a') + "\xc3\xa9", true},
      {"/p", std::string(1023, 'a') + "\xc3\xa9", false},
      {"/p", "a\tb", false},
      {"/p", "a\nb", false},
      {"/p", "a\x7f", false},
      {"/p", "a\xc2\x85", false},
      {"/p", "a\xe2\x80\xa8", false},
      {"/p", "a\xe2\x80\xa9", false},
      {"/p", "a\xe2\x80\x8b", false},
      {"/p", "a\xef\xbb\xbf", false},
      {"/p", "a\xe2\x80\x8c" "b\xe2\x80\x8d", true},
      {"/p\x01", "a", false},
      // A "/" followed by a combining mark is neither a separator nor a leading "/".
      {"/p", "a/\xcc\x81" "b", true},
      {"/p", "/\xcc\x81" "a", true},
      {"/\xcc\x81", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ((MacCopyChange::Path{c.folder, c.path}.isValid()), c.valid) << c.folder << " | " << c.path;
}

TEST(MacCopyChange, ViolationsInOrder) {
  const MacCopyChange::Path good{"/p", "a"}, bad{"/p", "a//b"};
  struct Case {
    MacCopyChange notice;
    std::string want;
  };
  const Case cases[] = {
      {{kRun, 0, {}}, "valid"},
      {{"run_x", 0, {}}, "The notice names no valid run."},
      {{"run_x", -1, std::vector(21, bad)}, "The notice names no valid run."},
      {{kRun, 5, {good, good}}, "valid"},
      {{kRun, 1, {good, good}}, "The notice's count is out of range."},
      {{kRun, 2000001, {}}, "The notice's count is out of range."},
      {{kRun, 2000000, {}}, "valid"},
      {{kRun, -1, std::vector(21, good)}, "A notice may name at most 20 paths."},
      {{kRun, 20, std::vector(20, good)}, "valid"},
      {{kRun, 2, {good, bad}}, "The notice holds a path that is not valid."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(violationText(cases[i].notice.violation()), cases[i].want) << "case " << i;
}

TEST(MacCopyChange, FromChangedKeepsASample) {
  const auto n = MacCopyChange::fromChanged(kRun, std::vector(25, MacCopyChange::Path{"/p", "a"}));
  EXPECT_EQ(n.count, 25);
  EXPECT_EQ(n.paths.size(), 20u);
  EXPECT_EQ(MacCopyChange::fromChanged(kRun, std::vector(3000000, MacCopyChange::Path{})).count, 2000000);
}

TEST(MacCopyChange, EventRoundTrip) {
  const MacCopyChange notice{kRun, 7, {{"/Users/me/p", "src/a.c"}, {"/Users/me/q", "b"}}};
  const auto e = notice.event(1234).value();
  EXPECT_EQ(e.id, 0);
  EXPECT_EQ(e.ts, 1234);
  EXPECT_EQ(e.kind, EventKind::system);
  EXPECT_EQ(e.source, EventSource::hostVM);
  EXPECT_EQ(e.trust, Trust::host);
  EXPECT_EQ(e.status, EventStatus::ok);
  EXPECT_EQ(e.summary, "The Mac's copy changed after this run started: 7 files");
  EXPECT_FALSE(e.endTs || e.parentId || e.toolUseId || e.blobs || e.prevHash || e.hash);
  EXPECT_EQ(encodeJSON(*e.attrs),
            R"({"count":7,"note":"mac-copy-changed","paths":[{"folder":"/Users/me/p","path":"src/a.c"},{"folder":"/Users/me/q","path":"b"}]})");
  EXPECT_EQ(MacCopyChange::fromEvent(e), notice);
  EXPECT_EQ((MacCopyChange{kRun, 1, {}}.event(0)->summary), "The Mac's copy changed after this run started: 1 file");
  EXPECT_EQ((MacCopyChange{kRun, 0, {}}.event(0)->summary), "The Mac's copy changed after this run started: 0 files");
  EXPECT_EQ((MacCopyChange{"run_x", 0, {}}.event(0)), std::nullopt);
  expectRoundTrip(notice);
}

TEST(MacCopyChange, FromEventRefusesMalformedNotices) {
  const auto base = MacCopyChange{kRun, 2, {{"/p", "a"}}}.event(1).value();
  const auto edit = [&](std::string_view attrs) {
    auto e = base;
    e.attrs = decodeJSON<RecordJSON>(attrs);
    return MacCopyChange::fromEvent(e);
  };
  EXPECT_TRUE(edit(R"({"note":"mac-copy-changed","count":2,"paths":[{"folder":"/p","path":"a","x":1}],"y":2})"));
  const char* refused[] = {
      R"({"note":"mac-copy-changed","count":2,"paths":["a"]})",
      R"({"note":"mac-copy-changed","count":2,"paths":[{"folder":"/p"}]})",
      R"({"note":"mac-copy-changed","count":2.0,"paths":[]})",
      R"({"note":"mac-copy-changed","count":"2","paths":[]})",
      R"({"note":"port-forward-state","count":2,"paths":[]})",
      R"({"count":2,"paths":[]})",
      R"({"note":"mac-copy-changed","count":2,"paths":[{"folder":"/p","path":"a//b"}]})",
      R"({"note":"mac-copy-changed","count":2})",
      R"(["mac-copy-changed"])",
  };
  for (const char* attrs : refused) EXPECT_EQ(edit(attrs), std::nullopt) << attrs;
  std::string many = R"({"note":"mac-copy-changed","count":30,"paths":[)";
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"folder":"/p","path":"a"})";
  EXPECT_EQ(edit(many + "]}"), std::nullopt);
  auto otherSource = base;
  otherSource.source = EventSource::hostShare;
  EXPECT_EQ(MacCopyChange::fromEvent(otherSource), std::nullopt);
  auto noAttrs = base;
  noAttrs.attrs.reset();
  EXPECT_EQ(MacCopyChange::notices({base, otherSource, noAttrs, base}).size(), 2u);
}

TEST(PortForwardState, ViolationsInOrder) {
  using enum PortForwardState::State;
  struct Case {
    PortForwardState record;
    std::string want;
  };
  const Case cases[] = {
      {{kRun, 1024, 1, listening, ""}, "valid"},
      {{kRun, 65535, 65535, listening, std::string(200, 'r')}, "valid"},
      {{"run_x", 1, 0, listening, "\n"}, "The port state names no valid run."},
      {{kRun, 1023, 80, listening, ""}, "The port state's Mac port is out of range."},
      {{kRun, 65536, 80, listening, ""}, "The port state's Mac port is out of range."},
      {{kRun, 8080, 0, listening, ""}, "The port state's guest port is out of range."},
      {{kRun, 8080, 65536, listening, ""}, "The port state's guest port is out of range."},
      {{kRun, 8080, 80, listening, std::string(201, 'r')}, "The port state's reason is not valid."},
      {{kRun, 8080, 80, listening, "a\nb"}, "The port state's reason is not valid."},
      {{kRun, 8080, 80, listening, "a\tb"}, "The port state's reason is not valid."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(violationText(cases[i].record.violation()), cases[i].want) << "case " << i;
}

TEST(PortForwardState, EventsCarryStatusAndSummary) {
  using enum PortForwardState::State;
  struct Case {
    PortForwardState::State state;
    EventStatus status;
    std::string summary;
  };
  const Case cases[] = {
      {listening, EventStatus::ok, "Mac port 8080 forwards to port 80 in the VM"},
      {inUse, EventStatus::error, "Mac port 8080 is in use, so port 80 is not forwarded"},
      {failed, EventStatus::error, "Mac port 8080 could not be opened, so port 80 is not forwarded"},
      {closed, EventStatus::ok, "Mac port 8080 no longer forwards to port 80"},
  };
  for (const auto& c : cases) {
    const PortForwardState record{kRun, 8080, 80, c.state, "why"};
    const auto e = record.event(5).value();
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.summary, c.summary);
    EXPECT_EQ(PortForwardState::fromEvent(e), record);
  }
  const PortForwardState quiet{kRun, 8080, 80, listening, ""};
  EXPECT_EQ(encodeJSON(quiet.attrs()), R"({"guestPort":80,"macPort":8080,"note":"port-forward-state","reason":"","state":"listening"})");
  EXPECT_EQ((PortForwardState{"run_x", 8080, 80, listening, ""}.event(0)), std::nullopt);
  EXPECT_EQ(decodeFault<PortForwardState>(R"({"runId":"r","macPort":1,"guestPort":2,"state":"closed"})"),
            "keyNotFound | No value associated with key \"reason\".");
  EXPECT_EQ(decodeFault<PortForwardState>(R"({"runId":"r","macPort":1,"guestPort":2,"state":"Closed","reason":""})"),
            "dataCorrupted | state: Cannot initialize State from invalid String value Closed");
  expectRoundTrip(PortForwardState{"anything", 1, 2, inUse, "x"});
}

TEST(PortForwardState, FromEventAndLatest) {
  using enum PortForwardState::State;
  const auto event = [](std::int64_t mac, std::int64_t guest, PortForwardState::State s) {
    return PortForwardState{kRun, mac, guest, s, ""}.event(1).value();
  };
  const auto edit = [&](std::string_view attrs) {
    auto e = event(8080, 80, listening);
    e.attrs = decodeJSON<RecordJSON>(attrs);
    return PortForwardState::fromEvent(e);
  };
  EXPECT_TRUE(edit(R"({"note":"port-forward-state","macPort":8080,"guestPort":80,"state":"closed","reason":"","x":1})"));
  const char* refused[] = {
      R"({"note":"port-forward-state","macPort":8080,"guestPort":80,"state":"Closed","reason":""})",
      R"({"note":"port-forward-state","macPort":8080,"guestPort":80,"state":"closed"})",
      R"({"note":"port-forward-state","macPort":80,"guestPort":80,"state":"closed","reason":""})",
      R"({"note":"port-forward-state","macPort":8080.0,"guestPort":80,"state":"closed","reason":""})",
      R"({"note":"mac-copy-changed","macPort":8080,"guestPort":80,"state":"closed","reason":""})",
  };
  for (const char* attrs : refused) EXPECT_EQ(edit(attrs), std::nullopt) << attrs;

  auto notHost = event(8080, 80, listening);
  notHost.trust = Trust::agent;
  const auto latest = PortForwardState::latest(
      {event(8080, 80, listening), event(9090, 80, listening), notHost, event(8080, 81, closed)});
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest.at(8080).state, closed);
  EXPECT_EQ(latest.at(8080).guestPort, 81);
  EXPECT_EQ(latest.at(9090).state, listening);
  EXPECT_EQ(PortForwardState::states({notHost, event(8080, 80, failed)}).size(), 1u);
}

}  // namespace
}  // namespace nimbar::test
