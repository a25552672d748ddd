#include "kit/ipc/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "kit/foundation/nimbar_log.h"
#include "kit/log/logger.h"
#include "kit/ipc/ipc_error.h"
#include "kit/ipc/socket_path.h"

namespace nimbar::ipc {

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    throw IpcError(IpcFault::badName, "not a socket path: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

UniqueFd newSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throwSystem("socket", errno);
  return UniqueFd(fd);
}

// True when a listener answers at the path.
bool someoneListens(const sockaddr_un& addr) {
  UniqueFd probe = newSocket();
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

Listener::Listener(std::string path) : path_(std::move(path)) {
  const sockaddr_un addr = addressOf(path_);
  checkSocketFolder(folderOf(path_), true, ::geteuid());
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw IpcError(IpcFault::unsafeFolder, path_ + " is not a socket");
    if (someoneListens(addr)) throw IpcError(IpcFault::system, "another listener serves " + path_);
    ::unlink(path_.c_str());
  }
  socket_ = newSocket();
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throwSystem("bind", errno);
  if (::listen(socket_.get(), SOMAXCONN) != 0) throwSystem("listen", errno);
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) throwSystem("eventfd", errno);
  cancel_.reset(efd);
}

std::unique_ptr<Listener> Listener::anonymous() {
  const std::string base = socketFolder();
  checkSocketFolder(base, true, ::geteuid());
  std::string tmpl = base + "/anon-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throwSystem("mkdtemp", errno);
  std::unique_ptr<Listener> l;
  try {
    l = std::make_unique<Listener>(tmpl + "/s.sock");
  } catch (...) {
    ::rmdir(tmpl.c_str());
    throw;
  }
  l->ownFolder_ = tmpl;
  return l;
}

Listener::~Listener() { stop(); }

void Listener::start(Admit admit, Accepted accepted, ChannelLimits limits) {
  admit_ = std::move(admit);
  accepted_ = std::move(accepted);
  limits_ = std::move(limits);
  thread_ = std::thread(&Listener::acceptLoop, this);
}

void Listener::stop() {
  if (stopped_) return;
  stopped_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(cancel_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Only after the accept thread stopped may the listening socket go.
  socket_.reset();
  ::unlink(path_.c_str());
  if (!ownFolder_.empty()) ::rmdir(ownFolder_.c_str());
}

void Listener::acceptLoop() {
  static const log::Logger logger = NimbarLog::logger("ipc");
  // While descriptors are short: since when, how many accepts failed, and the next wait.
  bool shortage = false;
  std::uint64_t failedAccepts = 0;
  std::chrono::milliseconds wait{1};
  for (;;) {
    pollfd p[2] = {{socket_.get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) continue;  // the peer left first
      // The connection stays queued and poll() would report it again at once: wait on the cancel
      // descriptor alone, so that ended connections can give their descriptors back.
      if (!shortage) {
        shortage = true;
        logger.write(log::Level::error, "out of descriptors: new connections wait",
                     {{"error", std::strerror(err)}});
      }
      ++failedAccepts;
      pollfd c{cancel_.get(), POLLIN, 0};
      if (::poll(&c, 1, static_cast<int>(wait.count())) > 0) return;
      wait = std::min(wait * 2, kMaxShortageWait);
      continue;
    }
    if (shortage) {
      shortage = false;
      logger.write(log::Level::defaultLevel, "descriptors available again: serving new connections",
                   {{"failedAccepts", std::to_string(failedAccepts)}});
      failedAccepts = 0;
      wait = std::chrono::milliseconds{1};
    }
    UniqueFd conn(fd);
    PeerCredentials peer;
    try {
      peer = peerCredentials(conn.get());
    } catch (const IpcError&) {
      continue;  // cannot tell who it is: refuse
    }
    if (!admit_ || !admit_(peer)) continue;  // closed with no welcome
    std::unique_ptr<Channel> channel;
    try {
      channel = std::make_unique<Channel>(std::move(conn), ChannelRole::server, limits_);
    } catch (const std::exception&) {
      // No descriptor or memory for the channel: the socket is closed and the peer sees the end
      // before any welcome, as for a refusal.
      continue;
    }
    try {
      accepted_(std::move(channel), peer);
    } catch (const std::exception& e) {
      // The owner could not take the connection; it is closed. The accept thread goes on.
      logger.write(log::Level::error, "a new connection could not be set up", {{"error", e.what()}});
    }
  }
}

namespace {

// The socket folder check of a connecting client; a missing folder means nobody listens.
void checkFolderToConnect(const std::string& path) {
  try {
    checkSocketFolder(folderOf(path), false, ::geteuid());
  } catch (const IpcError& e) {
    struct stat st {};
    if (::lstat(folderOf(path).c_str(), &st) != 0) throw IpcError(IpcFault::unreachable, "no socket folder for " + path);
    throw;
  }
}

}  // namespace

UniqueFd connectTo(const std::string& path) {
  const sockaddr_un addr = addressOf(path);
  checkFolderToConnect(path);
  UniqueFd s = newSocket();
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    throw IpcError(IpcFault::unreachable, path + ": " + std::strerror(err));
  }
  return s;
}

UniqueFd tryConnect(const std::string& path) {
  const sockaddr_un addr = addressOf(path);
  checkFolderToConnect(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throwSystem("socket", errno);
  UniqueFd s(fd);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (err == EAGAIN) return UniqueFd();
    throw IpcError(IpcFault::unreachable, path + ": " + std::strerror(err));
  }
  return s;
}

}  // namespace nimbar::ipc
