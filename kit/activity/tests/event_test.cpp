#include "kit/activity/event.h"

#include <gtest/gtest.h>

#include <limits>

#include "kit/activity/connection.h"
#include "kit/activity/exchange.h"
#include "kit/activity/tests/decode_support.h"

namespace nimbar::test {
namespace {

constexpr std::string_view kRun = "run_01HZY8Z3V6Q2W4E5R6T7Y8X9I0";  // 'I' is no Crockford letter
constexpr std::string_view kRunId = "run_01HZY8Z3V6Q2W4E5R6T7Y8X9K0";

RunID runId() { return RunID::fromRawValue(kRunId).value(); }

std::string eventJSON(std::string_view extra = "") {
  return std::string(R"({"runId":")") + std::string(kRunId) +
         R"(","id":3,"ts":10,"kind":"net","source":"host.gateway","trust":"host","summary":"GET /","status":"ok")" +
         std::string(extra) + "}";
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Event, TruncatedSummaryCountsScalars) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a')},
      {repeat("\xc3\xa9", 201), repeat("\xc3\xa9", 200)},
      // The 200th scalar is a letter followed by a combining accent: the accent goes.
      {std::string(199, 'a') + "e\xcc\x81", std::string(199, 'a') + "e"},
      // A family emoji is several scalars; the cut may fall between them.
      {std::string(198, 'a') + "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", std::string(198, 'a') + "\xf0\x9f\x91\xa8\xe2\x80\x8d"},
  };
  for (const auto& c : cases) EXPECT_EQ(Event::truncatedSummary(c.in), c.out);
}

TEST(Event, DecodeFailures) {
  struct Case {
    std::string text;
    std::string fault;
  };
  const std::string noSummary =
      std::string(R"({"runId":")") + std::string(kRunId) + R"(","id":3,"ts":10,"kind":"net","source":"host.gateway","trust":"host","status":"ok"})";
  std::string badRun = eventJSON();
  badRun.replace(badRun.find(kRunId), kRunId.size(), kRun);
  std::string capital = eventJSON();
  capital.replace(capital.find("\"net\""), 5, "\"System\"");
  const Case cases[] = {
      {noSummary, "keyNotFound | No value associated with key \"summary\"."},
      {capital, "dataCorrupted | kind: Cannot initialize EventKind from invalid String value System"},
      {badRun, "dataCorrupted | runId: Not a run_ id: " + std::string(kRun)},
      {eventJSON(R"(,"id":"3")").replace(eventJSON().find(R"("id":3,)"), 7, ""),
       "typeMismatch | id: Expected to decode Int64 but found a string instead."},
      {eventJSON(R"(,"trust":"root")").replace(eventJSON().find(R"("trust":"host",)"), 15, ""),
       "dataCorrupted | trust: Cannot initialize Trust from invalid String value root"},
      {eventJSON(R"(,"endTs":"x")"), "typeMismatch | endTs: Expected to decode Int64 but found a string instead."},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeFault<Event>(c.text), c.fault) << c.text;
}

TEST(Event, MinimalEncodingAndRoundTrips) {
  const auto e = decodeJSON<Event>(eventJSON(R"(,"extra":1,"endTs":null,"attrs":null)"));
  EXPECT_EQ(e, decodeJSON<Event>(eventJSON()));
  EXPECT_EQ(writtenKeys(e), (std::vector<std::string>{"id", "kind", "runId", "source", "status", "summary", "trust", "ts"}));
  EXPECT_EQ(e.runId, runId());
  EXPECT_EQ(e.source, EventSource::hostGateway);

  Event full = e;
  full.endTs = 11;
  full.parentId = 2;
  full.toolUseId = "toolu_1";
  full.attrs = decodeJSON<RecordJSON>(R"({"bytesUp":5,"costUsd":0.5,"host":"a"})");
  full.blobs = RecordJSON(RecordJSON::Object{{"requestBody", RecordJSON(std::string(64, 'a'))}});
  full.prevHash = "00";
  full.hash = "ff";
  full.trust = Trust::guestRoot;
  expectRoundTrip(full);
  EXPECT_EQ(toJSON(full)["trust"], "guest-root");

  // Present attrs holding null are written as null and read back absent.
  Event nullAttrs = e;
  nullAttrs.attrs = RecordJSON(nullptr);
  EXPECT_TRUE(toJSON(nullAttrs)["attrs"].is_null());
  EXPECT_EQ(decodeJSON<Event>(encodeJSON(nullAttrs)).attrs, std::nullopt);

  Event otherHash = full;
  otherHash.hash = "fe";
  EXPECT_NE(full, otherHash);

  Event nan = e;
  nan.attrs = RecordJSON(RecordJSON::Object{{"x", RecordJSON(std::numeric_limits<double>::quiet_NaN())}});
  EXPECT_THROW(encodeJSON(nan), codec::EncodeError);
}

TEST(Event, VocabulariesInDeclaredOrder) {
  std::vector<std::string_view> sources;
  for (auto s : enumCases<EventSource>()) sources.push_back(enumText(s));
  EXPECT_EQ(sources, (std::vector<std::string_view>{"host.gateway", "host.share", "host.vm", "host.monitor", "guest.sensor",
                                                    "guest.terminal", "agent.hook", "agent.otel"}));
  EXPECT_EQ(enumCases<EventKind>().size(), 16u);
  EXPECT_EQ(enumText(EventKind::advisor), "advisor");
  EXPECT_EQ(enumFrom<EventKind>("system "), std::nullopt);
  EXPECT_EQ(enumFrom<EventStatus>("running"), EventStatus::running);
}

// ---------------------------------------------------------------------------------------------
// Request classes and MCP server use

Event contextEvent(std::string_view attrs, EventKind kind = EventKind::context) {
  Event e;
  e.kind = kind;
  e.attrs = decodeJSON<RecordJSON>(attrs);
  return e;
}

TEST(RequestClass, ReadsOnlyExactTextOfContextEvents) {
  EXPECT_EQ(contextEvent(R"({"requestClass":"main"})").requestClass(), RequestClass::main);
  EXPECT_EQ(contextEvent(R"({"requestClass":"compaction"})").requestClass(), RequestClass::compaction);
  EXPECT_EQ(contextEvent(R"({"requestClass":"Main"})").requestClass(), std::nullopt);
  EXPECT_EQ(contextEvent(R"({"requestClass":1})").requestClass(), std::nullopt);
  EXPECT_EQ(contextEvent(R"({"requestClass":"main"})", EventKind::tool).requestClass(), std::nullopt);
  EXPECT_EQ(contextEvent(R"(["requestClass"])").requestClass(), std::nullopt);
  EXPECT_EQ(Event{}.requestClass(), std::nullopt);
}

std::vector<MCPServerUse> uses(std::size_t n, std::int64_t bytes = 1) {
  std::vector<MCPServerUse> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"s" + std::to_string(i), 1, bytes});
  return out;
}

TEST(MCPServerUse, Violations) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<MCPServerUse> list;
    std::optional<std::int64_t> total;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {uses(32), 32, std::nullopt},
      {uses(33), 33, "more than 32 entries"},
      {{}, 0, "empty"},
      {{{"a", 0, 1}}, 1, "a count is out of range"},
      {{{"a", 1, 0}}, 0, std::nullopt},
      {{{"a", 1, -1}}, -1, "a count is out of range"},
      {{{"a.b", 1, 1}, {"a.b", 0, 1}}, 2, "a server name is not in the allowed form"},
      {{{"a", 1, 1}, {"a", 0, 1}}, 2, "duplicate server"},
      {{{"a", 1, kMax}, {"b", 1, 1}}, std::nullopt, "a count is out of range"},
      {{{"a", 1, kMax - 1}, {"b", 1, 1}}, kMax, std::nullopt},
      {uses(2), std::nullopt, "the bytes do not sum to mcpToolDefsBytes"},
      {uses(2), 3, "the bytes do not sum to mcpToolDefsBytes"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(MCPServerUse::violation(cases[i].list, cases[i].total), cases[i].reason) << "case " << i;
  EXPECT_TRUE(MCPServerUse::isValidName(std::string(64, 'a')));
  EXPECT_FALSE(MCPServerUse::isValidName(std::string(65, 'a')));
  for (const char* name : {"", "a b", "a.b", "caf\xc3\xa9", "a/b"}) EXPECT_FALSE(MCPServerUse::isValidName(name)) << name;
  EXPECT_TRUE(MCPServerUse::isValidName("Git-Hub_2"));
}

TEST(MCPServerUse, EventReadsOnlyWellFormedLists) {
  const std::string ok = R"({"mcpToolDefsBytes":30,"mcpServers":[{"server":"git","tools":2,"bytes":10},{"server":"web","tools":1,"bytes":20}]})";
  EXPECT_EQ(contextEvent(ok).mcpServers(), (std::vector<MCPServerUse>{{"git", 2, 10}, {"web", 1, 20}}));
  const char* empty[] = {
      R"({"mcpToolDefsBytes":30,"mcpServers":[{"server":"git","tools":2,"bytes":10,"x":1},{"server":"web","tools":1,"bytes":20}]})",
      R"({"mcpToolDefsBytes":30,"mcpServers":[{"server":"git","tools":2.0,"bytes":10},{"server":"web","tools":1,"bytes":20}]})",
      R"({"mcpToolDefsBytes":31,"mcpServers":[{"server":"git","tools":2,"bytes":10},{"server":"web","tools":1,"bytes":20}]})",
      R"({"mcpToolDefsBytes":30.0,"mcpServers":[{"server":"git","tools":2,"bytes":10},{"server":"web","tools":1,"bytes":20}]})",
      R"({"mcpServers":[{"server":"git","tools":2,"bytes":10}]})",
      R"({"mcpToolDefsBytes":0,"mcpServers":[]})",
      R"({"mcpToolDefsBytes":10,"mcpServers":{"server":"git","tools":2,"bytes":10}})",
      R"({"mcpToolDefsBytes":10,"mcpServers":["git"]})",
  };
  for (const char* attrs : empty) EXPECT_TRUE(contextEvent(attrs).mcpServers().empty()) << attrs;
  EXPECT_TRUE(contextEvent(ok, EventKind::assistant).mcpServers().empty());

  std::string many = R"({"mcpToolDefsBytes":33,"mcpServers":[)";
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + R"({"server":"s)" + std::to_string(i) + R"(","tools":1,"bytes":1})";
  EXPECT_TRUE(contextEvent(many + "]}").mcpServers().empty());
}

// ---------------------------------------------------------------------------------------------
// Exchange and Connection

std::string exchangeJSON(std::string_view extra = "") {
  return std::string(R"({"runId":")") + std::string(kRunId) +
         R"(","id":6,"connectionId":5,"ts":1,"method":"GET","host":"h","path":"/","bytesUp":0,"bytesDown":0,"blocked":false)" +
         std::string(extra) + "}";
}

TEST(Exchange, MinimalEncodingAndFailures) {
  const auto x = decodeJSON<Exchange>(exchangeJSON(R"(,"status":null,"extra":1)"));
  EXPECT_EQ(writtenKeys(x), (std::vector<std::string>{"blocked", "bytesDown", "bytesUp", "connectionId", "host", "id", "method",
                                                      "path", "runId", "ts"}));
  EXPECT_EQ(toJSON(x)["blocked"], false);
  std::string noBlocked = exchangeJSON();
  noBlocked.erase(noBlocked.find(R"(,"blocked":false)"), 16);
  EXPECT_EQ(decodeFault<Exchange>(noBlocked), "keyNotFound | No value associated with key \"blocked\".");
  std::string blockedAsOne = exchangeJSON();
  blockedAsOne.replace(blockedAsOne.find("false"), 5, "1");
  EXPECT_EQ(decodeFault<Exchange>(blockedAsOne), "typeMismatch | blocked: Expected to decode Bool but found a number instead.");
  std::string noBytes = exchangeJSON();
  noBytes.erase(noBytes.find(R"("bytesUp":0,)"), 12);
  EXPECT_EQ(decodeFault<Exchange>(noBytes), "keyNotFound | No value associated with key \"bytesUp\".");
}

TEST(Exchange, OpenSlotsRoundTrip) {
  auto x = decodeJSON<Exchange>(exchangeJSON(R"(,"timings":{"a":[1,true,"x",[2.5]]},"tls":"TLSv1.3","status":200,"responseBlob":"ab")"));
  EXPECT_EQ(x.tls, RecordJSON("TLSv1.3"));
  expectRoundTrip(x);
  auto noBlob = x;
  noBlob.responseBlob.reset();
  EXPECT_NE(x, noBlob);
  x.tls = RecordJSON(nullptr);
  EXPECT_TRUE(toJSON(x)["tls"].is_null());
  EXPECT_NE(decodeJSON<Exchange>(encodeJSON(x)), x);
}

std::string connectionJSON(std::string_view extra = "") {
  return std::string(R"({"runId":")") + std::string(kRunId) +
         R"(","id":5,"startTs":1,"protocol":"https","visibility":"inspected","bytesUp":1,"bytesDown":2,"packetsUp":3,"packetsDown":4,"status":"completed")" +
         std::string(extra) + "}";
}

TEST(Connection, VocabulariesAndJSONForm) {
  EXPECT_EQ(enumFrom<ConnectionStatus>("timed-out"), ConnectionStatus::timedOut);
  for (const char* text : {"timedOut", "timed_out", "Completed"}) EXPECT_EQ(enumFrom<ConnectionStatus>(text), std::nullopt);
  EXPECT_EQ(enumText(Visibility::metadataOnly), "metadata-only");
  const auto statuses = enumCases<ConnectionStatus>();
  EXPECT_EQ(std::vector(statuses.begin(), statuses.end()),
            (std::vector{ConnectionStatus::completed, ConnectionStatus::reset, ConnectionStatus::refused,
                         ConnectionStatus::blocked, ConnectionStatus::timedOut}));

  const auto c = decodeJSON<Connection>(connectionJSON(R"(,"endTs":null,"extra":true)"));
  EXPECT_EQ(writtenKeys(c), (std::vector<std::string>{"bytesDown", "bytesUp", "id", "packetsDown", "packetsUp", "protocol",
                                                      "runId", "startTs", "status", "visibility"}));
  EXPECT_EQ(decodeJSON<Connection>(connectionJSON(R"(,"pidTrust":"guest-root")")).pidTrust, Trust::guestRoot);
  EXPECT_EQ(decodeFault<Connection>(connectionJSON(R"(,"pidTrust":"root")")),
            "dataCorrupted | pidTrust: Cannot initialize Trust from invalid String value root");
  std::string metadata = connectionJSON();
  metadata.replace(metadata.find("\"inspected\""), 11, "\"metadata_only\"");
  EXPECT_EQ(decodeFault<Connection>(metadata), "dataCorrupted | visibility: Cannot initialize Visibility from invalid String value metadata_only");
  std::string noBytes = connectionJSON();
  noBytes.erase(noBytes.find(R"("bytesUp":1,)"), 12);
  EXPECT_EQ(decodeFault<Connection>(noBytes), "keyNotFound | No value associated with key \"bytesUp\".");

  Connection full = c;
  full.endTs = 9;
  full.name = "example.com";
  full.address = "93.184.216.34";
  full.port = 443;
  full.sni = "example.com";
  full.alpn = "h2";
  full.ruleId = "r1";
  full.reason = "bypass";
  full.pid = 42;
  full.pidTrust = Trust::host;
  full.status = ConnectionStatus::timedOut;
  expectRoundTrip(full);
  EXPECT_EQ(toJSON(full)["status"], "timed-out");
  auto noTrust = full;
  noTrust.pidTrust.reset();
  EXPECT_NE(full, noTrust);
}

}  // namespace
}  // namespace nimbar::test
