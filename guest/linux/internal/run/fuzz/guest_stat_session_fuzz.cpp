// statSession on arbitrary stat lines: a session id or none, never a read past the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "guest/linux/internal/run/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);  // exact size, so ASan sees overreads
  (void)nimbar::guest::run::statSession(line);
  return 0;
}
