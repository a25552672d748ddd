// The records the gateway programs send back to the daemon, as values: one per record type, the
// tagged union of a decoded record, and the record with the program that sent it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/activity/request_class.h"
#include "kit/codec/bytes.h"
#include "kit/gatewaywire/gateway_helper.h"
#include "kit/gatewaywire/strict_json.h"

namespace nimbar {

struct GatewayConnection {
  std::uint64_t id = 0;
  std::int64_t startTs = 0;
  std::int64_t endTs = 0;
  std::string networkProtocol;  // wire key "protocol"
  std::string visibility;
  std::string name;
  std::string address;
  std::int64_t port = 0;
  std::string sni;
  std::string alpn;
  std::uint64_t bytesUp = 0;
  std::uint64_t bytesDown = 0;
  std::uint64_t packetsUp = 0;
  std::uint64_t packetsDown = 0;
  std::string status;
  std::string ruleId;
  std::string reason;

  bool operator==(const GatewayConnection&) const = default;
};

struct GatewayExchange {
  std::uint64_t id = 0;
  std::uint64_t connectionId = 0;
  std::int64_t ts = 0;
  std::string method;
  std::string host;
  std::string path;
  std::int64_t status = 0;
  std::uint64_t bytesUp = 0;
  std::uint64_t bytesDown = 0;
  std::uint64_t durationMs = 0;
  std::string ruleId;
  std::string decision;
  std::string reason;
  std::uint64_t captureKey = 0;

  bool operator==(const GatewayExchange&) const = default;
};

struct GatewayEvent {
  std::int64_t ts = 0;
  std::string kind;
  std::string origin;
  std::string status;
  std::string toolUseId;
  std::string summary;
  GatewayAttrs attrs;
  std::string text;
  bool textCut = false;
  std::vector<MCPServerUse> mcpServers;

  bool operator==(const GatewayEvent&) const = default;
};

struct GatewayCapture {
  std::uint64_t exchange = 0;
  std::string part;
  std::int64_t seq = 0;
  Bytes data;
  bool last = false;
  bool cut = false;

  bool operator==(const GatewayCapture&) const = default;
};

struct GatewayAlert {
  std::int64_t ts = 0;
  std::string kind;
  std::string host;
  std::string slot;
  std::uint64_t connectionId = 0;
  std::uint64_t exchangeId = 0;
  std::string detail;

  bool operator==(const GatewayAlert&) const = default;
};

struct GatewayDropCounter {
  std::string kind;
  std::uint64_t packets = 0;
  std::int64_t firstTs = 0;
  std::int64_t lastTs = 0;

  bool operator==(const GatewayDropCounter&) const = default;
};

// The run CA certificate in its PEM text, exactly as sent.
struct GatewayCACertificate {
  std::string pem;

  bool operator==(const GatewayCACertificate&) const = default;
};

struct GatewayRecordMessage {
  using Value = std::variant<GatewayConnection, GatewayExchange, std::vector<GatewayDropCounter>, GatewayAlert,
                             GatewayEvent, GatewayCapture, GatewayCACertificate>;
  Value value;

  // "connection", "exchange", "drop-counters", "alert", "event", "capture", "ca-certificate".
  std::string_view typeName() const noexcept;
  bool operator==(const GatewayRecordMessage&) const = default;
};

struct GatewayRecord {
  GatewayHelper helper = GatewayHelper::netstack;
  GatewayRecordMessage message;

  bool operator==(const GatewayRecord&) const = default;
};

}  // namespace nimbar
