// Standard Base64 (RFC 4648 section 4) with padding. Decoding is strict: whitespace, the URL-safe
// alphabet, missing or misplaced padding and non-zero bits in the last character are refused, so
// every accepted text is the one encoding of its bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/codec/bytes.h"

namespace nimbar {

std::string base64Encode(std::span<const std::byte> bytes);
std::string base64Encode(std::string_view bytes);
std::optional<Bytes> base64Decode(std::string_view text);
// Appends the decoded bytes to `out`; false (with `out` unchanged) when the text is not canonical.
bool base64DecodeInto(std::string_view text, std::string& out);

}  // namespace nimbar
