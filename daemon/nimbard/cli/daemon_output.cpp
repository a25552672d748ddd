#include "daemon/nimbard/cli/daemon_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace nimbar::daemon {

void writeWhole(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing terminal
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

DaemonOutput DaemonOutput::live() {
  return DaemonOutput([](std::string_view b) { writeWhole(STDOUT_FILENO, b); },
                      [](std::string_view b) { writeWhole(STDERR_FILENO, b); });
}

namespace {
std::string line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  return out;
}
}  // namespace

void DaemonOutput::print(std::string_view text) const { writeOutput_(line(text)); }
void DaemonOutput::printError(std::string_view text) const { writeError_(line(text)); }

}  // namespace nimbar::daemon
