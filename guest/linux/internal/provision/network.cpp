#include "guest/linux/internal/provision/network.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "guest/linux/internal/provision/paths.h"
#include "guest/linux/internal/result/format.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::provision {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The routing table is a small kernel file; a bounded read keeps a strange root harmless.
constexpr std::size_t kRouteTableLimit = 1 << 20;

}  // namespace

bool routeTableHasDefault(std::string_view table) {
  bool title = true;
  while (!table.empty()) {
    const std::size_t nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (title) {
      title = false;
      continue;
    }
    const auto f = fields(line);
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000" || f[3].empty()) continue;
    switch (f[3].back()) {
      case '1': case '3': case '5': case '7': case '9':
      case 'B': case 'D': case 'F': case 'b': case 'd': case 'f':
        return true;
      default:
        break;
    }
  }
  return false;
}

bool Network::hasDefaultRoute() const {
  const std::string path = underRoot(Root.empty() ? "/" : Root, "/proc/net/route");
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  std::string text;
  char buffer[8192];
  while (text.size() < kRouteTableLimit) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return routeTableHasDefault(text);
}

result::Status Network::Wait(const task::Context& ctx) const {
  const auto timeout = Timeout > std::chrono::nanoseconds::zero() ? Timeout : NetworkTimeout;
  const auto interval = Interval > std::chrono::nanoseconds::zero() ? Interval : NetworkInterval;
  const task::Context bounded = ctx.withTimeout(std::chrono::duration_cast<task::Clock::duration>(timeout));
  for (;;) {
    if (hasDefaultRoute()) return {};
    if (!bounded.sleep(std::chrono::duration_cast<task::Clock::duration>(interval)))
      return result::Error("provision: no default route after " + result::duration(timeout));
  }
}

}  // namespace nimbar::guest::provision
