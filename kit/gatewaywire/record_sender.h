// The daemon's sender rules for records: a program may send only its own record types, and
// nb-proxy sends the run CA certificate first and never again. One RecordSender per program's
// record reader; the first refusal ends that reader.
#pragma once

#include "kit/gatewaywire/gateway_helper.h"
#include "kit/gatewaywire/gateway_records.h"
#include "kit/gatewaywire/gateway_wire_error.h"

namespace nimbar {

class RecordSender {
 public:
  explicit RecordSender(GatewayHelper helper) noexcept : helper_(helper) {}

  GatewayHelper helper() const noexcept { return helper_; }
  // Nothing when the record may come from this program now (and it counts as accepted), else
  // notFromThisHelper with the record's type name.
  GatewayFault accept(const GatewayRecordMessage& message);

 private:
  GatewayHelper helper_;
  bool acceptedAny_ = false;
};

}  // namespace nimbar
