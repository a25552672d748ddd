#include "guest/linux/internal/run/modereport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "kit/codec/enum_table.h"
#include "kit/vocab/agent_modes.h"

namespace nimbar::guest::run {
namespace {

using result::Error;

// Makes `folder` and its parents with mode 0755.
result::Status makeFolders(const std::string& folder) {
  std::string partial;
  std::size_t i = 0;
  while (i <= folder.size()) {
    std::size_t slash = folder.find('/', i);
    if (slash == std::string::npos) slash = folder.size();
    partial = folder.substr(0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return result::systemError("mkdir " + partial, errno);
    i = slash + 1;
  }
  return {};
}

}  // namespace

bool knownMode(std::string_view text) { return enumFrom<AgentLiveMode>(text).has_value(); }

bool modeFilter::accept(std::string_view datagram, std::chrono::steady_clock::time_point now) {
  if (datagram.size() > kModeBytes || !knownMode(datagram)) return false;
  if (last_ && *last_ == datagram && gap_.count() >= 0 && now - lastAt_ < gap_) return false;
  last_ = std::string(datagram);
  lastAt_ = now;
  return true;
}

result::Result<UniqueFd> listenModeSocket(const std::string& path, uid_t uid, gid_t gid) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
    return Error("the mode socket path " + path + " does not fit a socket address");
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  if (auto s = makeFolders(folder); !s) return s.error();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return result::systemError("lstat " + folder, errno);
  if (!S_ISDIR(st.st_mode)) return Error("the folder of the mode socket is not a folder");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return result::systemError("remove " + path, errno);
  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return result::systemError("socket", errno);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return result::systemError("listen unixgram " + path, errno);
  auto undo = [&](Error e) -> result::Result<UniqueFd> {
    socket.reset();
    ::unlink(path.c_str());  // the error says why; a leftover file is replaced next time
    return e;
  };
  if (::geteuid() == 0) {
    while (::chown(path.c_str(), uid, gid) != 0) {
      if (errno != EINTR) return undo(result::systemError("chown " + path, errno));
    }
  }
  if (::chmod(path.c_str(), 0600) != 0) return undo(result::systemError("chmod " + path, errno));
  return socket;
}

ModeReports::ModeReports(UniqueFd socket, std::string path, std::chrono::nanoseconds gap, std::function<OnMode()> onMode,
                         Clock clock)
    : socket_(std::move(socket)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      path_(std::move(path)),
      gap_(gap),
      onMode_(std::move(onMode)),
      clock_(std::move(clock)) {
  reader_ = std::thread([this] { readModes(); });
}

ModeReports::~ModeReports() { close(); }

void ModeReports::close() {
  std::call_once(once_, [this] {
    std::uint64_t one = 1;
    // Without the eventfd the reader cannot be woken; shutting the socket down wakes it too.
    if (!stop_ || ::write(stop_.get(), &one, sizeof one) != sizeof one) ::shutdown(socket_.get(), SHUT_RDWR);
    ::unlink(path_.c_str());  // the socket is going; a stale file would only be replaced later
    if (reader_.joinable()) reader_.join();
    socket_.reset();
  });
}

void ModeReports::readModes() {
  modeFilter filter(gap_);
  char buffer[kModeBytes + 1];
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    int n = ::poll(fds, stop_ ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop_ && fds[1].revents != 0) return;
    ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    if (got == 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    if (!filter.accept(text, clock_())) continue;
    if (OnMode callback = onMode_ ? onMode_() : nullptr) callback(text);
  }
}

}  // namespace nimbar::guest::run
