// What the clean-up at the end of an image session may report: the files it found and removed,
// and a fault in dropping privileges. The guest's message and the golden-image replies that pass
// the report on are bounded by the same numbers.
#pragma once

#include <cstdint>

namespace nimbar::ImageSessionLimits {

inline constexpr std::int64_t foundFiles = 64;           // found files in one report
inline constexpr std::int64_t foundFileBytes = 512;      // bytes of one found file's path
inline constexpr std::int64_t privilegeFaultBytes = 512; // bytes of the privilege-fault text

}  // namespace nimbar::ImageSessionLimits
