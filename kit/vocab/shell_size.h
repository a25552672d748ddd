// What every opener of a shell terminal applies besides the size check (which refuses a size
// outside `dimension` with `sizeMessage`): the number of shells per run, and the bringing of a
// live resize into the range, which is never refused.
#pragma once

#include <cstdint>

#include "kit/vocab/shell_limits.h"
#include "kit/vocab/project_setting_limits.h"

namespace nimbar::ShellLimits {

inline constexpr ClosedRange dimension{dimensionMin, dimensionMax};
// Shell terminals one run may have open at once.
inline constexpr std::int64_t perRun = 8;

// Below the range gives its lower end, above it the upper end.
constexpr std::int64_t clampedDimension(std::int64_t value) {
  return value < dimension.lower ? dimension.lower : (value > dimension.upper ? dimension.upper : value);
}

}  // namespace nimbar::ShellLimits
