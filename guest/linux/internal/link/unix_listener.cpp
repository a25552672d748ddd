#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "guest/linux/internal/link/listener.h"

namespace nimbar::guest::link {
namespace {

result::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path || path.find('\0') != std::string::npos)
    return result::Error("link: the socket path " + path + " is too long or holds a zero byte");
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

class UnixListener final : public Listener {
 public:
  UnixListener(UniqueFd fd, std::uint32_t port, std::string path)
      : fd_(std::move(fd)), port_(port), path_(std::move(path)) {}
  ~UnixListener() override {
    close();
    ::unlink(path_.c_str());
  }

  result::Result<std::unique_ptr<Conn>> accept(const task::Context& context) override {
    const auto waits = context.child();
    for (;;) {
      if (closed_.load()) return ErrListenerClosed();
      const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return std::make_unique<Conn>(UniqueFd(c), PeerAddress{PeerAddress::Kind::unix, 0, 0, path_}, context);
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return result::systemError("accept", errno);
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.stopFd(), POLLIN, 0}};
      auto r = waits.poll(p);
      if (!r) return r.error();
    }
  }

  void close() override {
    closed_.store(true);
    stop_.stop();
  }
  std::uint32_t port() const noexcept override { return port_; }

 private:
  UniqueFd fd_;
  std::uint32_t port_;
  std::string path_;
  std::atomic<bool> closed_{false};
  task::Context stop_;  // fires on close, waking a waiting accept
};

}  // namespace

const result::Error& ErrListenerClosed() {
  static const result::Error e("listener closed");
  return e;
}

std::string UnixBinder::path(std::uint32_t port) const { return dir_ + "/" + std::to_string(port) + ".sock"; }

result::Result<std::unique_ptr<Listener>> UnixBinder::listen(std::uint32_t port) {
  const auto p = path(port);
  auto a = address(p);
  if (!a) return a.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return result::systemError("socket", errno);
  ::unlink(p.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) return result::systemError("bind " + p, errno);
  if (::listen(fd.get(), 64) != 0) return result::systemError("listen " + p, errno);
  return std::unique_ptr<Listener>(std::make_unique<UnixListener>(std::move(fd), port, p));
}

result::Result<std::unique_ptr<Conn>> dialUnix(const std::string& path) {
  auto a = address(path);
  if (!a) return a.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return result::systemError("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0)
    return result::systemError("dial " + path, errno);
  return std::make_unique<Conn>(std::move(fd), PeerAddress{PeerAddress::Kind::unix, 0, 0, path});
}

}  // namespace nimbar::guest::link
