#include "kit/gatewaywire/record_sender.h"

namespace nimbar {

GatewayFault RecordSender::accept(const GatewayRecordMessage& message) {
  const std::string_view type = message.typeName();
  bool allowed = maySend(helper_, type);
  if (allowed && helper_ == GatewayHelper::proxy) {
    const bool isCertificate = std::holds_alternative<GatewayCACertificate>(message.value);
    allowed = acceptedAny_ ? !isCertificate : isCertificate;
  }
  if (!allowed) return GatewayWireError{GatewayWireError::Kind::notFromThisHelper, std::string(type)};
  acceptedAny_ = true;
  return std::nullopt;
}

}  // namespace nimbar
