// JSON text parsed like parseJSON, but an object that names one key twice is refused: nlohmann
// keeps the later value silently, so a reader of a file could see one value while another is used.
#pragma once

#include <cstddef>
#include <string_view>

#include "kit/codec/record.h"

namespace nimbar {

// Throws codec::DecodeError (dataCorrupted, empty path) for text that is not JSON, nested more
// than `maxDepth` levels, or repeating a key within one object.
codec::Json parseJSONUniqueKeys(std::string_view text, std::size_t maxDepth = 512);

}  // namespace nimbar
