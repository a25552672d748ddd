// The JSON object form of a ValueOrigin: "level" and "mark" required, "keyMark" and "profile"
// written only when present and read as absent when missing or null; other keys are passed over.
#pragma once

#include <type_traits>

#include "config/model/source_mark_json.h"
#include "config/model/value_origin.h"
#include "kit/codec/record.h"

namespace nimbar::config {

constexpr auto recordOf(std::type_identity<ValueOrigin>) {
  return codec::record<ValueOrigin>(codec::kPlainRules, codec::field("keyMark", &ValueOrigin::keyMark),
                                    codec::field("level", &ValueOrigin::level), codec::field("mark", &ValueOrigin::mark),
                                    codec::field("profile", &ValueOrigin::profile));
}

}  // namespace nimbar::config
