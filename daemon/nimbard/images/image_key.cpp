#include "daemon/nimbard/images/image_key.h"

#include "kit/foundation/canonical_json.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon::ImageKey {

JSONValue document(const Inputs& inputs) {
  if (!ContentHash::isSHA256Hex(inputs.baseImageDigest)) {
    throw NimbarError(NimbarError::Code::internal,
                      "The base image digest \"" + inputs.baseImageDigest + "\" is not a SHA-256.");
  }
  if (!ContentHash::isSHA256Hex(inputs.guestBinarySHA256)) {
    throw NimbarError(NimbarError::Code::internal,
                      "The guest binary digest \"" + inputs.guestBinarySHA256 + "\" is not a SHA-256.");
  }
  if (inputs.stepFormatVersion < 1) {
    throw NimbarError(NimbarError::Code::internal,
                      "Step format version " + std::to_string(inputs.stepFormatVersion) + " is not valid.");
  }
  JSONValue image = inputs.image.jsonValue();
  // The same refusal the canonical writer gives a record's integer that no double holds.
  const auto version = JSONValue::exactly(inputs.stepFormatVersion);
  if (!version) {
    throw NimbarError(NimbarError::Code::internal, "The integer " + std::to_string(inputs.stepFormatVersion) +
                                                       " has no exact JSON number (RFC 8785 uses doubles).");
  }
  return JSONValue(JSONValue::Object{{"baseImageDigest", JSONValue(inputs.baseImageDigest)},
                                     {"guestBinarySHA256", JSONValue(inputs.guestBinarySHA256)},
                                     {"image", std::move(image)},
                                     {"stepFormatVersion", *version}});
}

std::string compute(const Inputs& inputs) { return CanonicalJSON::hash(document(inputs)); }

std::string compute(const config::EffectiveConfig& config, const std::string& baseImageDigest, const GuestBinary& guest,
                    std::int64_t stepFormatVersion) {
  return compute(Inputs{EffectiveImage(config), baseImageDigest, guest.sha256(), stepFormatVersion});
}

}  // namespace nimbar::daemon::ImageKey
