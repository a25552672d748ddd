// Record frames: the envelope's order of refusals, each record type's table, the sender rules.
#include <gtest/gtest.h>

#include <map>

#include "kit/gatewaywire/record_decode.h"
#include "kit/gatewaywire/record_sender.h"
#include "kit/gatewaywire/tests/samples.h"

namespace nimbar {
namespace {

using testing::bytesOf;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The body of `base` with `changes` applied: a key is replaced or added; the value "-" removes it.
std::string body(const Fields& base, const Fields& changes = {}) {
  Fields fields = base;
  for (const auto& change : changes) {
    const std::string& key = change.first;
    const std::string& value = change.second;
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
    if (value == "-") {
      if (it != fields.end()) fields.erase(it);
    } else if (it != fields.end()) {
      it->second = value;
    } else {
      fields.emplace_back(key, value);
    }
  }
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i)
    out += (i ? ",\"" : "\"") + fields[i].first + "\":" + fields[i].second;
  return out + "}";
}

std::string envelope(std::string_view type, const std::string& b) {
  return R"({"version":1,"type":")" + std::string(type) + R"(","body":)" + b + "}";
}

std::string decoded(const std::string& payload) { return testing::outcome(GatewayWire::decodeRecord(bytesOf(payload))); }

const Fields kConnection = {{"id", "7"},         {"startTs", "1765000000000000"}, {"protocol", "\"https\""},
                            {"visibility", "\"inspected\""}, {"bytesUp", "10"}, {"bytesDown", "20"},
                            {"packetsUp", "1"},  {"packetsDown", "2"},           {"status", "\"completed\""}};
const Fields kExchange = {{"id", "1"},      {"connectionId", "7"},           {"ts", "1765000000000000"},
                          {"method", "\"GET\""}, {"host", "\"api.example.com\""}, {"path", "\"/v1\""},
                          {"bytesUp", "1"}, {"bytesDown", "2"},              {"decision", "\"allowed\""}};
const Fields kEvent = {{"ts", "1765000000000000"}, {"kind", "\"user\""}, {"origin", "\"request\""},
                       {"status", "\"ok\""},       {"summary", "\"hello\""}};
const Fields kCapture = {{"exchange", "5"}, {"part", "\"request-body\""}, {"seq", "0"},
                         {"data", "\"aGk=\""}, {"last", "false"},      {"cut", "false"}};
const Fields kAlert = {{"ts", "1765000000000000"}, {"kind", "\"placeholder-misuse\""}, {"host", "\"api.example.com\""},
                       {"detail", "\"placeholder sent to another host\""}};

TEST(DecodeRecord, EnvelopeRefusalsInOrder) {
  const std::string alertBody = body(kAlert);
  const struct {
    std::string payload;
    std::string want;
  } cases[] = {
      {"", "zero-length frame refused"},
      {std::string(1'048'577, ' '), "frame larger than 1 MiB refused"},
      {"{\"a\":\"\xC0\x80\"}", "frame does not match the schema: $: invalid UTF-8"},
      {"[]", "frame does not match the schema: $: want an object"},
      {R"({"version":1,"type":"alert","body":)" + alertBody + R"(,"x":1})", "frame does not match the schema: $: unknown field"},
      {R"({"version":1,"version":1,"type":"alert","body":{}})", "frame does not match the schema: $: duplicate key"},
      {R"({"type":"stop","body":{},"version":1})", "message type not allowed on this channel"},
      {R"({"type":"stop","body":{},"version":2})", "message refused: version: not 1"},
      {R"({"version":1,"type":"set-credential","body":{}})", "unknown message type"},
      {R"({"version":1,"type":"block-ranges","body":{}})", "unknown message type"},
      {R"({"version":1,"type":"nope","body":5})", "unknown message type"},
      {R"({"version":1,"type":"alert"})", "frame does not match the schema: $: missing field body"},
      {R"({"version":1})", "frame does not match the schema: $: missing field type"},
      {R"({})", "frame does not match the schema: $: missing field version"},
      {R"({"version":"1","type":"alert","body":{}})", "frame does not match the schema: $.version: want an integer"},
      {R"({"version":1,"type":"alert","body":null})", "frame does not match the schema: $.body: null refused"},
      {envelope("alert", alertBody) + " x", "frame does not match the schema: $: trailing bytes after the value"},
      {envelope("alert", alertBody) + " \n", "ok"},
      {envelope("alert", "[]"), "frame does not match the schema: $.body: want an object"},
      {envelope("alert", "\"x\""), "frame does not match the schema: $.body: want an object"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(decoded(cases[i].payload), cases[i].want) << "case " << i;
}

struct Case {
  std::string type;
  std::string body;
  std::string want;
};

void runCases(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(decoded(envelope(cases[i].type, cases[i].body)), cases[i].want) << cases[i].type << " case " << i;
}

const std::string kSchema = "frame does not match the schema: ";
const std::string kRefused = "message refused: ";

TEST(DecodeRecord, Connections) {
  const std::string t = "connection";
  runCases({
      {t, "{}", kSchema + "$.body: missing field id"},
      {t, body(kConnection), "ok"},
      {t, body(kConnection, {{"protocol", "-"}, {"Protocol", "\"http\""}}), kSchema + "$.body: unknown field"},
      {t, body(kConnection, {{"id", "0"}}), kRefused + "id: zero"},
      {t, body(kConnection, {{"id", "9007199254740991"}}), "ok"},
      {t, body(kConnection, {{"id", "9007199254740992"}}), kRefused + "id: above 2^53 - 1"},
      {t, body(kConnection, {{"packetsDown", "9007199254740992"}}), kRefused + "packetsDown: above 2^53 - 1"},
      {t, body(kConnection, {{"id", "-1"}}), kSchema + "$.body.id: want a non-negative integer in range"},
      {t, body(kConnection, {{"startTs", "0"}}), kRefused + "startTs: not a time in microseconds since 1970"},
      {t, body(kConnection, {{"endTs", "0"}}), "ok"},
      {t, body(kConnection, {{"endTs", "1765000000000000"}}), "ok"},
      {t, body(kConnection, {{"endTs", "1764999999999999"}}), kRefused + "endTs: before startTs"},
      {t, body(kConnection, {{"endTs", "-5"}}), kRefused + "endTs: not a time in microseconds since 1970"},
      {t, body(kConnection, {{"endTs", "null"}}), kSchema + "$.body.endTs: null refused"},
      {t, body(kConnection, {{"protocol", "\"HTTP\""}}), kRefused + "protocol: not one of dns, http, https, tcp, udp"},
      {t, body(kConnection, {{"visibility", "\"x\""}}), kRefused + "visibility: not one of blocked, dropped, inspected, metadata-only"},
      {t, body(kConnection, {{"status", "\"x\""}}), kRefused + "status: not one of blocked, completed, refused, reset, timed-out"},
      {t, body(kConnection, {{"port", "0"}}), "ok"},
      {t, body(kConnection, {{"port", "65535"}}), "ok"},
      {t, body(kConnection, {{"port", "65536"}}), kRefused + "port: not a port from 1 to 65535"},
      {t, body(kConnection, {{"port", "-1"}}), kRefused + "port: not a port from 1 to 65535"},
      {t, body(kConnection, {{"name", "\"*.example.com\""}}), kRefused + "name: a pattern is not a host"},
      {t, body(kConnection, {{"sni", "\"*.example.com\""}}), kRefused + "sni: a pattern is not a host"},
      {t, body(kConnection, {{"name", "\"192.0.2.1\""}}), "ok"},
      {t, body(kConnection, {{"address", "\"2001:DB8::1\""}}), kRefused + "address: not an IP address in canonical form"},
      {t, body(kConnection, {{"alpn", "\"" + std::string(256, 'h') + "\""}}), kRefused + "alpn: longer than 255 bytes"},
      {t, body(kConnection, {{"reason", "\"" + std::string(1024, 'r') + "\""}}), "ok"},
      {t, body(kConnection, {{"reason", "\"" + std::string(1025, 'r') + "\""}}), kRefused + "reason: longer than 1024 bytes"},
      {t, body(kConnection, {{"reason", "\"a\\nb\""}}), kRefused + "reason: control character"},
      {t, body(kConnection, {{"ruleId", "\"Rule\""}}), kRefused + "ruleId: not in the allowed form"},
      {t, body(kConnection, {{"status", "-"}, {"id", "0"}}), kSchema + "$.body: missing field status"},
  });
  auto r = GatewayWire::decodeRecord(bytesOf(envelope("connection", body(kConnection))));
  ASSERT_TRUE(r.ok());
  const auto& c = std::get<GatewayConnection>(r->value);
  EXPECT_EQ(c.id, 7u);
  EXPECT_EQ(c.networkProtocol, "https");
  EXPECT_EQ(c.endTs, 0);
  EXPECT_EQ(c.port, 0);
  EXPECT_TRUE(c.name.empty() && c.reason.empty());
  EXPECT_EQ(r->typeName(), "connection");
}

TEST(DecodeRecord, Exchanges) {
  const std::string t = "exchange";
  runCases({
      {t, body(kExchange), "ok"},
      {t, body(kExchange, {{"decision", "\"blocked\""}}), kRefused + "reason: empty for a blocked exchange"},
      {t, body(kExchange, {{"decision", "\"blocked\""}, {"reason", "\"denied\""}}), "ok"},
      {t, body(kExchange, {{"id", "0"}, {"connectionId", "0"}}), kRefused + "id: zero"},
      {t, body(kExchange, {{"connectionId", "0"}}), kRefused + "connectionId: zero"},
      {t, body(kExchange, {{"status", "0"}}), "ok"},
      {t, body(kExchange, {{"status", "100"}}), "ok"},
      {t, body(kExchange, {{"status", "599"}}), "ok"},
      {t, body(kExchange, {{"status", "99"}}), kRefused + "status: not an HTTP status from 100 to 599"},
      {t, body(kExchange, {{"status", "600"}}), kRefused + "status: not an HTTP status from 100 to 599"},
      {t, body(kExchange, {{"status", "-200"}}), kRefused + "status: not an HTTP status from 100 to 599"},
      {t, body(kExchange, {{"method", "\"get\""}}), kRefused + "method: not in the allowed form"},
      {t, body(kExchange, {{"method", "\"" + std::string(17, 'G') + "\""}}), kRefused + "method: longer than 16 bytes"},
      {t, body(kExchange, {{"method", "\"\""}}), kRefused + "method: empty"},
      {t, body(kExchange, {{"path", "\"*\""}}), "ok"},
      {t, body(kExchange, {{"path", "\"https://x/\""}}), kRefused + "path: not an origin-form path"},
      {t, body(kExchange, {{"path", "\"/a b\""}}), kRefused + "path: not an origin-form path"},
      {t, body(kExchange, {{"path", "\"/" + std::string(8192, 'p') + "\""}}), kRefused + "path: longer than 8192 bytes"},
      {t, body(kExchange, {{"host", "\"*.x.com\""}}), kRefused + "host: a pattern is not a host"},
      {t, body(kExchange, {{"host", "\"\""}}), kRefused + "host: empty"},
      {t, body(kExchange, {{"decision", "\"Blocked\""}}), kRefused + "decision: not one of allowed, blocked"},
      {t, body(kExchange, {{"captureKey", "9007199254740992"}}), kRefused + "captureKey: above 2^53 - 1"},
      {t, body(kExchange, {{"decision", "-"}}), kSchema + "$.body: missing field decision"},
  });
}

TEST(DecodeRecord, Events) {
  const std::string t = "event";
  const std::string summary200 = "\"" + [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }() + "\"";
  const std::string summary201 = summary200.substr(0, summary200.size() - 1) + "a\"";
  const Fields context = {{"kind", "\"context\""}, {"mcpServers", R"([{"server":"a","tools":1,"bytes":100},{"server":"b","tools":2,"bytes":200}])"}};
  runCases({
      {t, "{}", kSchema + "$.body: missing field ts"},
      {t, body(kEvent), "ok"},
      {t, body(kEvent, {{"ts", "0"}}), kRefused + "ts: not a time in microseconds since 1970"},
      {t, body(kEvent, {{"ts", "9007199254740991"}}), "ok"},
      {t, body(kEvent, {{"ts", "9007199254740992"}}), kRefused + "ts: not a time in microseconds since 1970"},
      {t, body(kEvent, {{"kind", "\"Tool\""}}), kRefused + "kind: not one of assistant, context, system, tool, user"},
      {t, body(kEvent, {{"origin", "\"x\""}}), kRefused + "origin: not one of request, response"},
      {t, body(kEvent, {{"status", "\"x\""}}), kRefused + "status: not one of error, ok, running"},
      {t, body(kEvent, {{"summary", "\"\""}}), kRefused + "summary: empty"},
      {t, body(kEvent, {{"summary", summary200}}), "ok"},
      {t, body(kEvent, {{"summary", summary201}}), kRefused + "summary: longer than 200 characters"},
      {t, body(kEvent, {{"summary", "\"a\\tb\""}}), kRefused + "summary: control character"},
      {t, body(kEvent, {{"toolUseId", "\"" + std::string(128, 'x') + "\""}}), "ok"},
      {t, body(kEvent, {{"toolUseId", "\"" + std::string(129, 'x') + "\""}}), kRefused + "toolUseId: longer than 128 bytes"},
      {t, body(kEvent, {{"toolUseId", "\"caf\xC3\xA9\""}}), kRefused + "toolUseId: not printable ASCII"},
      {t, body(kEvent, {{"toolUseId", "\"a b\""}}), "ok"},
      {t, body(kEvent, {{"text", "\"" + std::string(65536, 'x') + "\""}}), "ok"},
      {t, body(kEvent, {{"text", "\"" + std::string(65537, 'x') + "\""}}), kRefused + "text: longer than 65536 bytes"},
      {t, body(kEvent, {{"text", "\"a\\n\\tb\""}, {"textCut", "true"}}), "ok"},
      {t, body(kEvent, {{"attrs", R"({"requestClass":1})"}}), kRefused + "attrs: requestClass is not text"},
      {t, body(kEvent, {{"attrs", R"({"requestClass":"Main"})"}}), kRefused + "attrs: requestClass is not a known class"},
      {t, body(kEvent, {{"attrs", R"({"requestClass":"main"})"}}), "ok"},
      {t, body(kEvent, {{"mcpServers", "[]"}}), kRefused + "mcpServers: only on a context event"},
      {t, body(kEvent, {{"kind", "\"context\""}, {"mcpServers", "[]"}}), kRefused + "mcpServers: empty"},
      {t, body(kEvent, {{"kind", "\"context\""}, {"attrs", R"({"mcpToolDefsBytes":300})"}, context[1]}), "ok"},
      {t, body(kEvent, {{"kind", "\"context\""}, {"attrs", R"({"mcpToolDefsBytes":301})"}, context[1]}),
       kRefused + "mcpServers: the bytes do not sum to mcpToolDefsBytes"},
      {t, body(kEvent, {{"kind", "\"context\""}, {"attrs", R"({"mcpToolDefsBytes":"300"})"}, context[1]}),
       kRefused + "mcpServers: the bytes do not sum to mcpToolDefsBytes"},
      {t, body(kEvent, context), kRefused + "mcpServers: the bytes do not sum to mcpToolDefsBytes"},
      {t, body(kEvent, {{"kind", "\"context\""}, {"attrs", R"({"mcpToolDefsBytes":"x"})"}}), "ok"},
      {t, body(kEvent, {{"kind", "\"context\""}, {"mcpServers", R"([{"server":"a","tools":1,"bytes":1},{"server":"a","tools":1,"bytes":1}])"}}),
       kRefused + "mcpServers: duplicate server"},
      {t, body(kEvent, {{"kind", "\"context\""}, {"mcpServers", R"([{"server":"a","tools":0,"bytes":1}])"}}),
       kRefused + "mcpServers: a count is out of range"},
      {t, body(kEvent, {{"summary", "-"}, {"ts", "0"}}), kSchema + "$.body: missing field summary"},
      {t, body(kEvent, {{"text", "\"" + std::string(65537, 'x') + "\""}, {"attrs", R"({"requestClass":"x"})"}}),
       kRefused + "text: longer than 65536 bytes"},
  });
  auto r = GatewayWire::decodeRecord(bytesOf(envelope("event", body(kEvent, {{"kind", "\"context\""}, {"attrs", R"({"mcpToolDefsBytes":300,"model":"m"})"}, context[1]}))));
  ASSERT_TRUE(r.ok());
  const auto& e = std::get<GatewayEvent>(r->value);
  EXPECT_EQ(e.mcpServers.size(), 2u);
  EXPECT_EQ(e.attrs.at("model"), GatewayAttr(std::string("m")));
}

TEST(DecodeRecord, Captures) {
  const std::string t = "capture";
  const std::string quads = std::string(262143 / 3 * 4, 'A');  // 262,143 bytes
  runCases({
      {t, "{}", kSchema + "$.body: missing field exchange"},
      {t, body(kCapture), "ok"},
      {t, body(kCapture, {{"cut", "-"}}), kSchema + "$.body: missing field cut"},
      {t, body(kCapture, {{"seq", "63"}}), "ok"},
      {t, body(kCapture, {{"seq", "64"}}), kRefused + "seq: not from 0 to 63"},
      {t, body(kCapture, {{"seq", "-1"}}), kRefused + "seq: not from 0 to 63"},
      {t, R"({"seq":64})", kRefused + "seq: not from 0 to 63"},
      {t, R"({"x":1,"seq":64})", kSchema + "$.body: unknown field"},
      {t, body(kCapture, {{"exchange", "0"}}), kRefused + "exchange: zero"},
      {t, body(kCapture, {{"exchange", "9007199254740992"}}), kRefused + "exchange: above 2^53 - 1"},
      {t, body(kCapture, {{"part", "\"Request-body\""}}),
       kRefused + "part: not one of request-body, request-headers, response-body, response-headers"},
      {t, body(kCapture, {{"data", "\"\""}, {"last", "true"}}), "ok"},
      {t, body(kCapture, {{"data", "\"\""}}), kRefused + "data: empty and not the last chunk"},
      {t, body(kCapture, {{"data", "\"" + quads + "AA==\""}}), "ok"},
      {t, body(kCapture, {{"data", "\"" + quads + "AAA=\""}}), kSchema + "$.body.data: longer than 262144 bytes decoded"},
      {t, body(kCapture, {{"data", "\"" + quads + "AAAA\""}}), kSchema + "$.body.data: longer than 262144 bytes decoded"},
      {t, body(kCapture, {{"data", "\"aGk\""}}), kSchema + "$.body.data: not canonical standard base64"},
      {t, body(kCapture, {{"data", "\"aG\\nk=\""}}), kSchema + "$.body.data: not canonical standard base64"},
      {t, body(kCapture, {{"cut", "true"}}), "ok"},
  });
}

TEST(DecodeRecord, AlertsAndDropCounters) {
  const std::string a = "alert", d = "drop-counters";
  auto counters = [](int n) {
    std::string s = R"({"counters":[)";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"kind":"k)" + std::to_string(i) + R"(","packets":1})";
    return s + "]}";
  };
  runCases({
      {a, body(kAlert), "ok"},
      {a, body(kAlert, {{"detail", "\"\""}}), kRefused + "detail: empty"},
      {a, body(kAlert, {{"detail", "\"" + std::string(1025, 'd') + "\""}}), kRefused + "detail: longer than 1024 bytes"},
      {a, body(kAlert, {{"detail", "\"a\\nb\""}}), kRefused + "detail: control character"},
      {a, body(kAlert, {{"host", "\"*.x.com\""}}), kRefused + "host: a pattern is not a host"},
      {a, body(kAlert, {{"host", "\"10.0.0.1\""}}), "ok"},
      {a, body(kAlert, {{"slot", "\"Gh\""}}), kRefused + "slot: not in the allowed form"},
      {a, body(kAlert, {{"slot", "\"-gh\""}}), kRefused + "slot: not in the allowed form"},
      {a, body(kAlert, {{"kind", "\"Placeholder-misuse\""}}), kRefused + "kind: not one of foreign-credential, placeholder-misuse"},
      {a, body(kAlert, {{"exchangeId", "9007199254740992"}}), kRefused + "exchangeId: above 2^53 - 1"},
      {d, "{}", kSchema + "$.body: missing field counters"},
      {d, R"({"counters":[]})", "ok"},
      {d, counters(64), "ok"},
      {d, counters(64).substr(0, counters(64).size() - 2) + ",null]}", kRefused + "counters: more than 64 entries"},
      {d, R"({"counters":[{"kind":"a"}]})", kSchema + "$.body.counters[0]: missing field packets"},
      {d, R"({"counters":[{"kind":"a","packets":1,"x":1}]})", kSchema + "$.body.counters[0]: unknown field"},
      {d, R"({"counters":[{"kind":"a","packets":1},{"kind":"a","packets":1}]})", kRefused + "counters[1].kind: duplicate kind"},
      {d, R"({"counters":[{"kind":"a","packets":1},{"kind":"A","packets":1}]})", kRefused + "counters[1].kind: not in the allowed form"},
      {d, R"({"counters":[{"kind":"a","packets":0,"firstTs":0,"lastTs":0}]})", "ok"},
      {d, R"({"counters":[{"kind":"a","packets":1,"firstTs":0,"lastTs":5}]})", "ok"},
      {d, R"({"counters":[{"kind":"a","packets":1,"firstTs":5,"lastTs":0}]})", "ok"},
      {d, R"({"counters":[{"kind":"a","packets":1,"firstTs":5,"lastTs":5}]})", "ok"},
      {d, R"({"counters":[{"kind":"a","packets":1,"firstTs":5,"lastTs":4}]})", kRefused + "counters[0].lastTs: before firstTs"},
      {d, R"({"counters":[{"kind":"a","packets":9007199254740992}]})", kRefused + "counters[0].packets: above 2^53 - 1"},
      {d, R"({"counters":[],"x":1})", kSchema + "$.body: unknown field"},
  });
}

TEST(RecordSender, EachProgramSendsItsOwnTypes) {
  auto message = [](std::string_view type) {
    if (type == "connection") return GatewayRecordMessage{GatewayConnection{}};
    if (type == "ca-certificate") return GatewayRecordMessage{GatewayCACertificate{}};
    if (type == "drop-counters") return GatewayRecordMessage{std::vector<GatewayDropCounter>{}};
    if (type == "alert") return GatewayRecordMessage{GatewayAlert{}};
    return GatewayRecordMessage{GatewayExchange{}};
  };
  const struct {
    GatewayHelper helper;
    std::vector<std::string_view> sequence;
    std::string want;  // the outcome of the last record
  } cases[] = {
      {GatewayHelper::netstack, {"connection", "connection"}, "ok"},
      {GatewayHelper::netstack, {"drop-counters"}, "ok"},
      {GatewayHelper::netstack, {"ca-certificate"}, "record not allowed from this helper: ca-certificate"},
      {GatewayHelper::netstack, {"alert"}, "record not allowed from this helper: alert"},
      {GatewayHelper::proxy, {"connection"}, "record not allowed from this helper: connection"},
      {GatewayHelper::proxy, {"ca-certificate", "exchange", "connection"}, "ok"},
      {GatewayHelper::proxy, {"ca-certificate", "ca-certificate"}, "record not allowed from this helper: ca-certificate"},
      {GatewayHelper::proxy, {"ca-certificate", "drop-counters"}, "record not allowed from this helper: drop-counters"},
      {GatewayHelper::injector, {"connection", "alert"}, "ok"},
      {GatewayHelper::injector, {"exchange"}, "record not allowed from this helper: exchange"},
  };
  for (const auto& c : cases) {
    RecordSender sender(c.helper);
    std::string last;
    for (auto type : c.sequence) last = testing::outcome(sender.accept(message(type)));
    EXPECT_EQ(last, c.want) << name(c.helper);
  }
}

}  // namespace
}  // namespace nimbar
