// The image key: a SHA-256 over a small canonical JSON document of what an image is built from
// (the image section's JSON value, the base image's digest, the guest program's digest and the
// step format version). An image whose stored key differs from the key computed now is outdated.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/nimbard/images/effective_image.h"
#include "daemon/nimbard/images/guest_binary.h"
#include "daemon/nimbard/images/step_format.h"
#include "kit/foundation/json_value.h"

namespace nimbar::daemon::ImageKey {

struct Inputs {
  EffectiveImage image;
  std::string baseImageDigest;
  std::string guestBinarySHA256;
  std::int64_t stepFormatVersion = StepFormat::version;
  bool operator==(const Inputs&) const = default;
};

// Throws NimbarError internal for a digest that is not 64 lowercase hex digits (the base digest
// first) or a step format version below 1; the image section's own failures pass through.
JSONValue document(const Inputs& inputs);
std::string compute(const Inputs& inputs);
std::string compute(const config::EffectiveConfig& config, const std::string& baseImageDigest, const GuestBinary& guest,
                    std::int64_t stepFormatVersion = StepFormat::version);

}  // namespace nimbar::daemon::ImageKey
