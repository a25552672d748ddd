// statSession and parseStat on arbitrary stat lines: a result or none, never a read past the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "guest/linux/internal/run/flush.h"
#include "guest/linux/internal/run/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);  // exact size, so ASan sees overreads
  auto sid = nimbar::guest::run::statSession(line);
  auto stat = nimbar::guest::run::parseStat(line);
  // Both read the same fourth field after the last ")".
  if (stat && (!sid || *sid != stat->Session)) std::abort();
  return 0;
}
