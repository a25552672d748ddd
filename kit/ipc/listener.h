// The listening end of the transport: a Unix stream socket at a path in a private folder, an
// accept thread, and a peer check before anything is said. A refused peer's socket is closed
// at once, with no welcome; an accepted one becomes a server channel whose first frame is the
// welcome.
//
// When the process runs out of descriptors, accept fails while connections wait in the queue:
// the accept thread then waits a little (longer each time, up to kMaxShortageWait) instead of
// spinning, logs the shortage once, and serves the queue again as soon as descriptors are free.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kit/io/unique_fd.h"
#include "kit/ipc/channel.h"

namespace nimbar::ipc {

class Listener {
 public:
  // Decides about a peer from its credentials; runs on the accept thread.
  using Admit = std::function<bool(const PeerCredentials&)>;
  // Takes an accepted channel (not yet started) and starts it; runs on the accept thread.
  using Accepted = std::function<void(std::unique_ptr<Channel>, const PeerCredentials&)>;

  // Binds and listens at `path`. Its folder is made (0700) if missing and must pass
  // checkSocketFolder. A stale socket left by a dead listener is replaced; a live one, or any
  // other file at the path, is an error. Throws IpcError.
  explicit Listener(std::string path);
  // A listener at a fresh private path that only its endpoint (path()) names.
  static std::unique_ptr<Listener> anonymous();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepted channels get `limits`.
  void start(Admit admit, Accepted accepted, ChannelLimits limits = {});
  // Stops accepting and removes the socket file; accepted channels live on.
  void stop();
  const std::string& path() const noexcept { return path_; }

 private:
  void acceptLoop();
  std::string path_;
  std::string ownFolder_;  // the private folder of an anonymous listener, removed at the end
  UniqueFd socket_;
  UniqueFd cancel_;
  Admit admit_;
  Accepted accepted_;
  ChannelLimits limits_;
  std::thread thread_;
  bool stopped_ = false;
};

// Connects to the listener at `path`, after checking that its folder is private to this user.
// Throws IpcError(unreachable) when nobody listens there, IpcError(unsafeFolder) for a folder
// that others could have planted the socket in.
UniqueFd connectTo(const std::string& path);
// The same on a non-blocking socket: the connected socket, or an empty one while the listener's
// queue is full (try again later). Throws as connectTo.
UniqueFd tryConnect(const std::string& path);

// The longest wait between accept attempts while descriptors are short.
inline constexpr std::chrono::milliseconds kMaxShortageWait{50};

}  // namespace nimbar::ipc
