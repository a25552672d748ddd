#include "kit/gatewaywire/control_writer.h"

#include <memory>

#include "kit/gatewaywire/control_check.h"
#include "kit/gatewaywire/json_sink.h"

namespace nimbar::GatewayWire {

namespace {

void emitSecret(JSONSink& sink, const std::shared_ptr<const Secret>& secret) {
  GatewaySecret::withBytes(secret, [&](std::span<const std::byte> bytes) { sink.string(bytes); });
}

void emit(JSONSink& sink, const GatewayRule& rule) {
  sink.raw("{\"id\":");
  sink.string(rule.id);
  if (rule.name && !rule.name->empty()) {
    sink.raw(",\"name\":");
    sink.string(*rule.name);
  }
  sink.raw(",\"protocol\":");
  sink.string(rule.networkProtocol);
  sink.raw(",\"host\":");
  sink.string(rule.host);
  if (rule.port && *rule.port != 0) {
    sink.raw(",\"port\":");
    sink.integer(*rule.port);
  }
  if (!rule.methods.empty()) {
    sink.raw(",\"methods\":");
    sink.strings(rule.methods);
  }
  if (!rule.paths.empty()) {
    sink.raw(",\"paths\":");
    sink.strings(rule.paths);
  }
  if (rule.credential && !rule.credential->empty()) {
    sink.raw(",\"credential\":");
    sink.string(*rule.credential);
  }
  sink.raw(",\"maxRequestBytes\":");
  sink.integer(rule.maxRequestBytes);
  if (rule.websocket) sink.raw(",\"websocket\":true");
  if (rule.schema && !rule.schema->empty()) {
    sink.raw(",\"schema\":");
    sink.string(*rule.schema);
  }
  sink.byte('}');
}

void emitRules(JSONSink& sink, const std::vector<GatewayRule>& rules) {
  sink.byte('[');
  for (std::size_t i = 0; i < rules.size() && !sink.full(); ++i) {
    if (i > 0) sink.byte(',');
    emit(sink, rules[i]);
  }
  sink.byte(']');
}

void emit(JSONSink& sink, const GatewayMcp& mcp) {
  if (!mcp.ruleIds.empty()) {
    sink.raw(",\"mcpRuleIds\":");
    sink.strings(mcp.ruleIds);
  }
  if (!mcp.loopbackPorts.empty()) {
    sink.raw(",\"loopbackPorts\":[");
    for (std::size_t i = 0; i < mcp.loopbackPorts.size(); ++i) {
      if (i > 0) sink.byte(',');
      sink.integer(mcp.loopbackPorts[i]);
    }
    sink.byte(']');
  }
}

struct BodyWriter {
  JSONSink& sink;

  void operator()(const GatewayStart& m) const {
    sink.raw("{\"mode\":");
    sink.string(wireName(m.mode));
    sink.raw(",\"names\":");
    sink.strings(m.names);
    sink.raw(",\"policy\":{\"rules\":");
    emitRules(sink, m.policy.rules);
    sink.raw(",\"deny\":");
    sink.strings(m.policy.deny);
    sink.raw(",\"allowPrivate\":");
    sink.strings(m.policy.allowPrivate);
    sink.raw(",\"bypass\":");
    sink.strings(m.policy.bypass);
    sink.byte('}');
    if (!m.agentRuleIds.empty()) {
      sink.raw(",\"agentRuleIds\":");
      sink.strings(m.agentRuleIds);
    }
    emit(sink, m.mcp);
    sink.byte('}');
  }
  void operator()(const GatewayInjectorConfig& m) const {
    sink.raw("{\"credentials\":[");
    for (std::size_t i = 0; i < m.credentials.size(); ++i) {
      const auto& c = m.credentials[i];
      if (i > 0) sink.byte(',');
      sink.raw("{\"slot\":");
      sink.string(c.slot);
      sink.raw(",\"kind\":");
      sink.string(rawValue(c.kind));
      if (!c.header.empty()) {
        sink.raw(",\"header\":");
        sink.string(c.header);
      }
      if (!c.prefix.empty()) {
        sink.raw(",\"prefix\":");
        sink.string(c.prefix);
      }
      sink.raw(",\"placeholder\":");
      sink.string(c.placeholder);
      sink.raw(",\"secret\":");
      emitSecret(sink, c.secret);
      sink.byte('}');
    }
    sink.raw("],\"allowPrivate\":");
    sink.strings(m.allowPrivate);
    sink.raw(",\"blockRanges\":");
    sink.integer(m.blockRanges);
    sink.byte('}');
  }
  void operator()(const GatewayControl::AllowRule& m) const {
    sink.raw("{\"rule\":");
    emit(sink, m.rule);
    sink.byte('}');
  }
  void operator()(const GatewayControl::RemoveRule& m) const {
    sink.raw("{\"id\":");
    sink.string(m.id);
    sink.byte('}');
  }
  void operator()(const GatewayControl::SetMode& m) const {
    sink.raw("{\"mode\":");
    sink.string(wireName(m.mode));
    sink.raw(",\"agentRules\":");
    emitRules(sink, m.agentRules);
    emit(sink, m.mcp);
    sink.byte('}');
  }
  void operator()(const GatewayControl::SetCredential& m) const {
    sink.raw("{\"slot\":");
    sink.string(m.slot);
    sink.raw(",\"secret\":");
    emitSecret(sink, m.secret);
    sink.byte('}');
  }
  void operator()(const GatewayControl::Stop& m) const {
    if (m.reason && !m.reason->empty()) {
      sink.raw("{\"reason\":");
      sink.string(*m.reason);
      sink.byte('}');
    } else {
      sink.raw("{}");
    }
  }
  void operator()(const GatewayBlockRanges& m) const {
    sink.raw("{\"part\":");
    sink.integer(m.part);
    sink.raw(",\"parts\":");
    sink.integer(m.parts);
    sink.raw(",\"total\":");
    sink.integer(m.total);
    sink.raw(",\"ranges\":[");
    for (std::size_t i = 0; i < m.ranges.size() && !sink.full(); ++i) {
      const auto& r = m.ranges[i];
      if (i > 0) sink.byte(',');
      sink.raw("{\"from\":");
      sink.string(r.from);
      sink.raw(",\"to\":");
      sink.string(r.to);
      sink.raw(",\"reason\":");
      sink.string(rawValue(r.reason));
      if (r.country && !r.country->empty()) {
        sink.raw(",\"country\":");
        sink.string(*r.country);
      }
      sink.byte('}');
    }
    sink.raw("]}");
  }
};

void emit(JSONSink& sink, const GatewayControl& message) {
  sink.raw("{\"version\":");
  sink.integer(version);
  sink.raw(",\"type\":");
  sink.string(message.typeName());
  sink.raw(",\"body\":");
  std::visit(BodyWriter{sink}, message.payload());
  sink.byte('}');
}

}  // namespace

GatewayResult<GatewayFrame> frame(const GatewayControl& message) {
  NIMBAR_GW_CHECK(ControlCheck::check(message));
  JSONSink counter;
  emit(counter, message);
  if (counter.full()) return GatewayWireError::of(GatewayWireError::Kind::frameTooLarge);
  const auto n = static_cast<std::size_t>(counter.count());
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[n + headerBytes]());
  writeHeader(static_cast<std::uint32_t>(n), storage.get());
  JSONSink writer(storage.get() + headerBytes, n);
  emit(writer, message);
  GatewayFrame result(std::move(storage), n + headerBytes);
  // Both passes write the same message; a secret changed in between would leave a frame whose
  // header lies, so it is wiped and refused rather than sent.
  if (writer.count() != n) return GatewayWireError::invalid("secret", "changed while the frame was written");
  return result;
}

}  // namespace nimbar::GatewayWire
