#include "kit/gatewaywire/record_decode.h"

#include <algorithm>
#include <array>

#include "kit/codec/enum_table.h"
#include "kit/foundation/trace_keys.h"
#include "kit/gatewaywire/ca_certificate.h"
#include "kit/gatewaywire/field_check.h"
#include "kit/gatewaywire/gateway_wire_limits.h"
#include "kit/unicode/utf8.h"

namespace nimbar {

std::string_view GatewayRecordMessage::typeName() const noexcept {
  switch (value.index()) {
    case 0: return "connection";
    case 1: return "exchange";
    case 2: return "drop-counters";
    case 3: return "alert";
    case 4: return "event";
    case 5: return "capture";
    default: return "ca-certificate";
  }
}

namespace RecordDecode {

namespace {

constexpr std::string_view kBody = "$.body";
constexpr std::array<std::string_view, 5> kConnectionProtocols = {"http", "https", "dns", "tcp", "udp"};
constexpr std::array<std::string_view, 4> kVisibilities = {"inspected", "metadata-only", "blocked", "dropped"};
constexpr std::array<std::string_view, 5> kStatuses = {"completed", "reset", "refused", "blocked", "timed-out"};
constexpr std::array<std::string_view, 2> kDecisions = {"allowed", "blocked"};
constexpr std::array<std::string_view, 5> kEventKinds = {"system", "user", "assistant", "tool", "context"};
constexpr std::array<std::string_view, 2> kEventOrigins = {"request", "response"};
constexpr std::array<std::string_view, 3> kEventStatuses = {"ok", "error", "running"};
constexpr std::array<std::string_view, 4> kCaptureParts = {"request-headers", "request-body", "response-headers",
                                                           "response-body"};
constexpr std::array<std::string_view, 2> kAlertKinds = {"placeholder-misuse", "foreign-credential"};

GatewayWireError unknownField(std::string_view path = kBody) { return GatewayWireError::schema(path, "unknown field"); }

std::size_t scalarCount(std::string_view utf8) noexcept {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

GatewayFault contextKeys(const GatewayEvent& e, bool listSent) {
  if (const auto it = e.attrs.find(std::string(TraceKeys::requestClass)); it != e.attrs.end()) {
    const auto* text = std::get_if<std::string>(&it->second);
    if (text == nullptr) return invalid("attrs", std::string(TraceKeys::requestClass) + " is not text");
    if (!enumFrom<RequestClass>(*text))
      return invalid("attrs", std::string(TraceKeys::requestClass) + " is not a known class");
  }
  if (!listSent) return std::nullopt;
  if (e.kind != "context") return invalid("mcpServers", "only on a context event");
  std::optional<std::int64_t> total;
  if (const auto it = e.attrs.find(std::string(TraceKeys::mcpToolDefsBytes)); it != e.attrs.end())
    if (const auto* n = std::get_if<std::int64_t>(&it->second)) total = *n;
  if (auto reason = MCPServerUse::violation(e.mcpServers, total)) return invalid("mcpServers", *reason);
  return std::nullopt;
}

GatewayResult<GatewayDropCounter> dropCounter(StrictJSON& r, const std::string& p) {
  GatewayDropCounter d;
  SeenKeys seen;
  bool first = true;
  if (!r.openObject(p)) return r.error();
  while (auto key = r.nextKey(p, first, seen)) {
    if (*key == "kind")
      d.kind = r.string(p + ".kind");
    else if (*key == "packets")
      d.packets = r.uint64(p + ".packets");
    else if (*key == "firstTs")
      d.firstTs = r.int64(p + ".firstTs");
    else if (*key == "lastTs")
      d.lastTs = r.int64(p + ".lastTs");
    else
      return unknownField(p);
  }
  if (r.failed()) return r.error();
  for (std::string_view name : {"kind", "packets"})
    if (std::find(seen.begin(), seen.end(), name) == seen.end())
      return GatewayWireError::schema(p, "missing field " + std::string(name));
  return d;
}

}  // namespace

GatewayResult<GatewayConnection> connection(StrictJSON& r) {
  GatewayConnection c;
  SeenKeys seen;
  bool first = true;
  if (!r.openObject(kBody)) return r.error();
  while (auto key = r.nextKey(kBody, first, seen)) {
    const std::string& k = *key;
    if (k == "id") c.id = r.uint64("$.body.id");
    else if (k == "startTs") c.startTs = r.int64("$.body.startTs");
    else if (k == "endTs") c.endTs = r.int64("$.body.endTs");
    else if (k == "protocol") c.networkProtocol = r.string("$.body.protocol");
    else if (k == "visibility") c.visibility = r.string("$.body.visibility");
    else if (k == "name") c.name = r.string("$.body.name");
    else if (k == "address") c.address = r.string("$.body.address");
    else if (k == "port") c.port = r.int64("$.body.port");
    else if (k == "sni") c.sni = r.string("$.body.sni");
    else if (k == "alpn") c.alpn = r.string("$.body.alpn");
    else if (k == "bytesUp") c.bytesUp = r.uint64("$.body.bytesUp");
    else if (k == "bytesDown") c.bytesDown = r.uint64("$.body.bytesDown");
    else if (k == "packetsUp") c.packetsUp = r.uint64("$.body.packetsUp");
    else if (k == "packetsDown") c.packetsDown = r.uint64("$.body.packetsDown");
    else if (k == "status") c.status = r.string("$.body.status");
    else if (k == "ruleId") c.ruleId = r.string("$.body.ruleId");
    else if (k == "reason") c.reason = r.string("$.body.reason");
    else return unknownField();
  }
  if (r.failed()) return r.error();
  NIMBAR_GW_CHECK(required(seen, {"id", "startTs", "protocol", "visibility", "bytesUp", "bytesDown", "packetsUp",
                                  "packetsDown", "status"}));
  if (c.id == 0) return invalid("id", "zero");
  NIMBAR_GW_CHECK(Check::count("id", c.id));
  NIMBAR_GW_CHECK(Check::time("startTs", c.startTs, true));
  NIMBAR_GW_CHECK(Check::time("endTs", c.endTs, false));
  if (c.endTs != 0 && c.endTs < c.startTs) return invalid("endTs", "before startTs");
  NIMBAR_GW_CHECK(oneOf("protocol", c.networkProtocol, kConnectionProtocols));
  NIMBAR_GW_CHECK(oneOf("visibility", c.visibility, kVisibilities));
  NIMBAR_GW_CHECK(Check::host("name", c.name, false));
  NIMBAR_GW_CHECK(Check::address("address", c.address));
  NIMBAR_GW_CHECK(Check::port("port", c.port));
  NIMBAR_GW_CHECK(Check::host("sni", c.sni, false));
  NIMBAR_GW_CHECK(Check::text("alpn", c.alpn, GatewayWire::maxALPNBytes, false));
  NIMBAR_GW_CHECK(Check::count("bytesUp", c.bytesUp));
  NIMBAR_GW_CHECK(Check::count("bytesDown", c.bytesDown));
  NIMBAR_GW_CHECK(Check::count("packetsUp", c.packetsUp));
  NIMBAR_GW_CHECK(Check::count("packetsDown", c.packetsDown));
  NIMBAR_GW_CHECK(oneOf("status", c.status, kStatuses));
  NIMBAR_GW_CHECK(Check::identifier("ruleId", c.ruleId, false));
  NIMBAR_GW_CHECK(Check::text("reason", c.reason, GatewayWire::maxReasonBytes, false));
  return c;
}

GatewayResult<GatewayExchange> exchange(StrictJSON& r) {
  GatewayExchange x;
  SeenKeys seen;
  bool first = true;
  if (!r.openObject(kBody)) return r.error();
  while (auto key = r.nextKey(kBody, first, seen)) {
    const std::string& k = *key;
    if (k == "id") x.id = r.uint64("$.body.id");
    else if (k == "connectionId") x.connectionId = r.uint64("$.body.connectionId");
    else if (k == "ts") x.ts = r.int64("$.body.ts");
    else if (k == "method") x.method = r.string("$.body.method");
    else if (k == "host") x.host = r.string("$.body.host");
    else if (k == "path") x.path = r.string("$.body.path");
    else if (k == "status") x.status = r.int64("$.body.status");
    else if (k == "bytesUp") x.bytesUp = r.uint64("$.body.bytesUp");
    else if (k == "bytesDown") x.bytesDown = r.uint64("$.body.bytesDown");
    else if (k == "durationMs") x.durationMs = r.uint64("$.body.durationMs");
    else if (k == "ruleId") x.ruleId = r.string("$.body.ruleId");
    else if (k == "decision") x.decision = r.string("$.body.decision");
    else if (k == "reason") x.reason = r.string("$.body.reason");
    else if (k == "captureKey") x.captureKey = r.uint64("$.body.captureKey");
    else return unknownField();
  }
  if (r.failed()) return r.error();
  NIMBAR_GW_CHECK(required(seen, {"id", "connectionId", "ts", "method", "host", "path", "bytesUp", "bytesDown", "decision"}));
  if (x.id == 0) return invalid("id", "zero");
  if (x.connectionId == 0) return invalid("connectionId", "zero");
  NIMBAR_GW_CHECK(Check::count("id", x.id));
  NIMBAR_GW_CHECK(Check::count("connectionId", x.connectionId));
  NIMBAR_GW_CHECK(Check::count("bytesUp", x.bytesUp));
  NIMBAR_GW_CHECK(Check::count("bytesDown", x.bytesDown));
  NIMBAR_GW_CHECK(Check::count("durationMs", x.durationMs));
  NIMBAR_GW_CHECK(Check::count("captureKey", x.captureKey));
  NIMBAR_GW_CHECK(Check::time("ts", x.ts, true));
  NIMBAR_GW_CHECK(Check::method("method", x.method));
  NIMBAR_GW_CHECK(Check::host("host", x.host, true));
  NIMBAR_GW_CHECK(Check::requestPath("path", x.path));
  if (x.status != 0 && (x.status < 100 || x.status > 599)) return invalid("status", "not an HTTP status from 100 to 599");
  NIMBAR_GW_CHECK(Check::identifier("ruleId", x.ruleId, false));
  NIMBAR_GW_CHECK(oneOf("decision", x.decision, kDecisions));
  if (x.decision == "blocked" && x.reason.empty()) return invalid("reason", "empty for a blocked exchange");
  NIMBAR_GW_CHECK(Check::text("reason", x.reason, GatewayWire::maxReasonBytes, false));
  return x;
}

GatewayResult<GatewayEvent> event(StrictJSON& r) {
  GatewayEvent e;
  SeenKeys seen;
  bool first = true;
  if (!r.openObject(kBody)) return r.error();
  while (auto key = r.nextKey(kBody, first, seen)) {
    const std::string& k = *key;
    if (k == "ts") e.ts = r.int64("$.body.ts");
    else if (k == "kind") e.kind = r.string("$.body.kind");
    else if (k == "origin") e.origin = r.string("$.body.origin");
    else if (k == "status") e.status = r.string("$.body.status");
    else if (k == "toolUseId") e.toolUseId = r.string("$.body.toolUseId");
    else if (k == "summary") e.summary = r.string("$.body.summary");
    else if (k == "attrs") e.attrs = r.attrs("$.body.attrs");
    else if (k == "text") e.text = r.string("$.body.text");
    else if (k == "textCut") e.textCut = r.boolean("$.body.textCut");
    else if (k == "mcpServers") e.mcpServers = r.mcpServers("$.body.mcpServers");
    else return unknownField();
  }
  if (r.failed()) return r.error();
  NIMBAR_GW_CHECK(required(seen, {"ts", "kind", "origin", "status", "summary"}));
  NIMBAR_GW_CHECK(Check::time("ts", e.ts, true));
  NIMBAR_GW_CHECK(oneOf("kind", e.kind, kEventKinds));
  NIMBAR_GW_CHECK(oneOf("origin", e.origin, kEventOrigins));
  NIMBAR_GW_CHECK(oneOf("status", e.status, kEventStatuses));
  if (e.toolUseId.size() > GatewayWire::maxToolUseIDBytes)
    return invalid("toolUseId", Check::longerThan(GatewayWire::maxToolUseIDBytes));
  if (!std::all_of(e.toolUseId.begin(), e.toolUseId.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
    return invalid("toolUseId", "not printable ASCII");
  if (e.summary.empty()) return invalid("summary", "empty");
  if (scalarCount(e.summary) > GatewayWire::maxEventSummaryScalars)
    return invalid("summary", "longer than " + std::to_string(GatewayWire::maxEventSummaryScalars) + " characters");
  if (!Check::isPrintable(e.summary)) return invalid("summary", "control character");
  if (e.text.size() > GatewayWire::maxEventTextBytes) return invalid("text", Check::longerThan(GatewayWire::maxEventTextBytes));
  const bool listSent = std::find(seen.begin(), seen.end(), "mcpServers") != seen.end();
  NIMBAR_GW_CHECK(contextKeys(e, listSent));
  return e;
}

GatewayResult<GatewayCapture> capture(StrictJSON& r) {
  GatewayCapture c;
  SeenKeys seen;
  bool first = true;
  if (!r.openObject(kBody)) return r.error();
  while (auto key = r.nextKey(kBody, first, seen)) {
    const std::string& k = *key;
    if (k == "exchange") c.exchange = r.uint64("$.body.exchange");
    else if (k == "part") c.part = r.string("$.body.part");
    else if (k == "seq") {
      c.seq = r.int64("$.body.seq");
      if (!r.failed() && (c.seq < 0 || c.seq > GatewayWire::maxCaptureSeq))
        return invalid("seq", "not from 0 to " + std::to_string(GatewayWire::maxCaptureSeq));
    } else if (k == "data") c.data = r.base64("$.body.data", GatewayWire::maxCaptureChunkBytes);
    else if (k == "last") c.last = r.boolean("$.body.last");
    else if (k == "cut") c.cut = r.boolean("$.body.cut");
    else return unknownField();
  }
  if (r.failed()) return r.error();
  NIMBAR_GW_CHECK(required(seen, {"exchange", "part", "seq", "data", "last", "cut"}));
  if (c.exchange == 0) return invalid("exchange", "zero");
  NIMBAR_GW_CHECK(Check::count("exchange", c.exchange));
  NIMBAR_GW_CHECK(oneOf("part", c.part, kCaptureParts));
  if (c.data.empty() && !c.last) return invalid("data", "empty and not the last chunk");
  return c;
}

GatewayResult<GatewayAlert> alert(StrictJSON& r) {
  GatewayAlert a;
  SeenKeys seen;
  bool first = true;
  if (!r.openObject(kBody)) return r.error();
  while (auto key = r.nextKey(kBody, first, seen)) {
    const std::string& k = *key;
    if (k == "ts") a.ts = r.int64("$.body.ts");
    else if (k == "kind") a.kind = r.string("$.body.kind");
    else if (k == "host") a.host = r.string("$.body.host");
    else if (k == "slot") a.slot = r.string("$.body.slot");
    else if (k == "connectionId") a.connectionId = r.uint64("$.body.connectionId");
    else if (k == "exchangeId") a.exchangeId = r.uint64("$.body.exchangeId");
    else if (k == "detail") a.detail = r.string("$.body.detail");
    else return unknownField();
  }
  if (r.failed()) return r.error();
  NIMBAR_GW_CHECK(required(seen, {"ts", "kind", "host", "detail"}));
  NIMBAR_GW_CHECK(Check::time("ts", a.ts, true));
  NIMBAR_GW_CHECK(oneOf("kind", a.kind, kAlertKinds));
  NIMBAR_GW_CHECK(Check::host("host", a.host, true));
  NIMBAR_GW_CHECK(Check::identifier("slot", a.slot, false));
  NIMBAR_GW_CHECK(Check::count("connectionId", a.connectionId));
  NIMBAR_GW_CHECK(Check::count("exchangeId", a.exchangeId));
  NIMBAR_GW_CHECK(Check::text("detail", a.detail, GatewayWire::maxReasonBytes, true));
  return a;
}

GatewayResult<std::vector<GatewayDropCounter>> dropCounters(StrictJSON& r) {
  std::vector<GatewayDropCounter> counters;
  SeenKeys seen;
  bool first = true;
  if (!r.openObject(kBody)) return r.error();
  while (auto key = r.nextKey(kBody, first, seen)) {
    if (*key != "counters") return unknownField();
    if (!r.openArray("$.body.counters")) break;
    bool firstElement = true;
    while (r.nextElement(firstElement)) {
      if (counters.size() >= GatewayWire::maxDropCounters)
        return invalid("counters", Check::moreThan(GatewayWire::maxDropCounters));
      auto counter = dropCounter(r, "$.body.counters[" + std::to_string(counters.size()) + "]");
      if (!counter) return std::move(counter).error();
      counters.push_back(std::move(*counter));
    }
  }
  if (r.failed()) return r.error();
  NIMBAR_GW_CHECK(required(seen, {"counters"}));
  std::vector<std::string_view> kinds;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    const auto& d = counters[i];
    const std::string p = "counters[" + std::to_string(i) + "]";
    NIMBAR_GW_CHECK(Check::identifier(p + ".kind", d.kind, true));
    if (std::find(kinds.begin(), kinds.end(), d.kind) != kinds.end()) return invalid(p + ".kind", "duplicate kind");
    kinds.push_back(d.kind);
    NIMBAR_GW_CHECK(Check::count(p + ".packets", d.packets));
    NIMBAR_GW_CHECK(Check::time(p + ".firstTs", d.firstTs, false));
    NIMBAR_GW_CHECK(Check::time(p + ".lastTs", d.lastTs, false));
    if (d.firstTs != 0 && d.lastTs != 0 && d.lastTs < d.firstTs) return invalid(p + ".lastTs", "before firstTs");
  }
  return counters;
}

GatewayResult<GatewayCACertificate> caCertificate(StrictJSON& r) {
  GatewayCACertificate c;
  SeenKeys seen;
  bool first = true;
  if (!r.openObject(kBody)) return r.error();
  while (auto key = r.nextKey(kBody, first, seen)) {
    if (*key != "certificate") return unknownField();
    c.pem = r.string("$.body.certificate");
  }
  if (r.failed()) return r.error();
  NIMBAR_GW_CHECK(required(seen, {"certificate"}));
  if (c.pem.empty()) return invalid("certificate", "empty");
  if (c.pem.size() > GatewayWire::maxCertificateBytes)
    return invalid("certificate", Check::longerThan(GatewayWire::maxCertificateBytes));
  const auto cert = certificate(c.pem);
  if (!cert) return invalid("certificate", "not exactly one PEM certificate");
  if (!isCA(*cert)) return invalid("certificate", "not a CA certificate");
  if (!isP256(*cert)) return invalid("certificate", "not for an ECDSA P-256 key");
  return c;
}

}  // namespace RecordDecode

namespace GatewayWire {

namespace {

constexpr std::array<std::string_view, 6> kControlTypes = {"start",    "injector-config", "allow-rule",
                                                           "remove-rule", "set-mode",     "stop"};

template <class T>
GatewayResult<GatewayRecordMessage> wrap(GatewayResult<T> result) {
  if (!result) return std::move(result).error();
  return GatewayRecordMessage{std::move(*result)};
}

GatewayResult<GatewayRecordMessage> decodeBody(std::string_view type, StrictJSON& r) {
  if (type == "connection") return wrap(RecordDecode::connection(r));
  if (type == "exchange") return wrap(RecordDecode::exchange(r));
  if (type == "drop-counters") return wrap(RecordDecode::dropCounters(r));
  if (type == "alert") return wrap(RecordDecode::alert(r));
  if (type == "event") return wrap(RecordDecode::event(r));
  if (type == "capture") return wrap(RecordDecode::capture(r));
  if (type == "ca-certificate") return wrap(RecordDecode::caCertificate(r));
  return GatewayWireError::of(GatewayWireError::Kind::unknownType);
}

}  // namespace

bool isValidUTF8(std::span<const std::uint8_t> bytes) noexcept {
  return unicode::isValidUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

GatewayResult<GatewayRecordMessage> decodeRecord(std::span<const std::uint8_t> payload) {
  using Kind = GatewayWireError::Kind;
  if (payload.empty()) return GatewayWireError::of(Kind::emptyFrame);
  if (payload.size() > maxFrameBytes) return GatewayWireError::of(Kind::frameTooLarge);
  if (!isValidUTF8(payload)) return GatewayWireError::schema("$", "invalid UTF-8");

  StrictJSON r(payload);
  std::optional<std::int64_t> envelopeVersion;
  std::optional<std::string> type;
  // A plain pair and flag rather than an optional: g++ -O2 takes the optional's pair for unset.
  bool haveBody = false;
  std::pair<std::size_t, std::size_t> body{0, 0};
  SeenKeys seen;
  bool first = true;
  if (r.openObject("$")) {
    while (auto key = r.nextKey("$", first, seen)) {
      if (*key == "version")
        envelopeVersion = r.int64("$.version");
      else if (*key == "type")
        type = r.string("$.type");
      else if (*key == "body") {
        if (const auto range = r.skipValue("$.body")) {
          body = *range;
          haveBody = true;
        }
      }
      else
        return GatewayWireError::schema("$", "unknown field");
    }
  }
  r.end();
  if (r.failed()) return r.error();
  if (!envelopeVersion) return GatewayWireError::schema("$", "missing field version");
  if (!type) return GatewayWireError::schema("$", "missing field type");
  if (!haveBody) return GatewayWireError::schema("$", "missing field body");
  if (*envelopeVersion != GatewayWire::version) return GatewayWireError::invalid("version", "not " + std::to_string(GatewayWire::version));
  if (std::find(kControlTypes.begin(), kControlTypes.end(), *type) != kControlTypes.end())
    return GatewayWireError::of(Kind::wrongChannel);

  StrictJSON bodyReader(payload, body, 1);
  auto message = decodeBody(*type, bodyReader);
  if (!message) return message;
  if (!bodyReader.end()) return bodyReader.error();
  return message;
}

}  // namespace GatewayWire
}  // namespace nimbar
