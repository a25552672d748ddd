#include "kit/vocab/shell_limits.h"

#include <string>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::ShellLimits {

void checkSize(std::int64_t rows, std::int64_t columns) {
  if (!inDimension(rows) || !inDimension(columns)) {
    throw NimbarError(NimbarError::Code::invalidState, std::string(sizeMessage));
  }
}

}  // namespace nimbar::ShellLimits
