#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "guest/linux/internal/hook/capoutput.h"
#include "guest/linux/internal/hook/raw_json.h"

namespace nimbar::guest::hook {
namespace {

constexpr std::array<std::string_view, 4> kModes = {"default", "acceptEdits", "plan", "bypassPermissions"};
// The longest raw member worth decoding: a mode of ModeBytes and its quotes.
constexpr std::size_t kModeRawBytes = ModeBytes + 2;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is writable or the deadline passes.
bool writable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & POLLOUT) != 0;
  }
}

}  // namespace

std::optional<std::string> permissionMode(std::string_view input) {
  auto members = object(input);
  if (!members) return std::nullopt;
  auto it = members->find("permission_mode");
  if (it == members->end() || it->second.size() > kModeRawBytes) return std::nullopt;
  auto mode = str(it->second);
  if (!mode || mode->size() > ModeBytes) return std::nullopt;
  for (std::string_view known : kModes)
    if (*mode == known) return mode;
  return std::nullopt;
}

void sendMode(const std::string& path, std::string_view mode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return;
  auto deadline = std::chrono::steady_clock::now() + modeSendWait;
  int rc;
  do {
    rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && !(errno == EINPROGRESS || errno == EAGAIN)) return;
  if (rc < 0 && !writable(socket.get(), deadline)) return;
  for (;;) {
    ssize_t n = ::send(socket.get(), mode.data(), mode.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    // A full receive queue: wait for room until the deadline, then give the report up.
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !writable(socket.get(), deadline)) return;
  }
}

int ReportMode(int in, const std::string& socketPath) {
  try {
    auto input = readInput(in);
    if (!input) return 0;
    if (auto mode = permissionMode(*input)) sendMode(socketPath, *mode);
  } catch (const std::exception&) {
    // A hook never fails the agent; a lost report only delays the host's view of the mode.
  }
  return 0;
}

}  // namespace nimbar::guest::hook
