// The system's text for an error number, safe from any thread. Internal to this module.
#pragma once

#include <cstring>
#include <string>

namespace nimbar::daemon::images {

inline std::string errorText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace nimbar::daemon::images
