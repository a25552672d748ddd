// The daemon's end of the link: listens under a service name (or anonymously), admits only peers
// that pass its policy, and gives every accepted connection a fresh exported object, told through
// ConnectionLifecycleObserver when its connection ends.
//
// Every accepted connection ends exactly once, whatever ends it (the peer leaving before its
// welcome included): its object is told once, and its socket and reader thread are released
// promptly by a reaper thread, not at some later accept. Bounds: at most `maxConnections` at once
// (a connection beyond them is closed before its welcome, and logged), and one budget for the
// bytes of large frames arriving at once across all connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "kit/xpc/nimbar_daemon_protocol.h"
#include "kit/xpc/service_name.h"

namespace nimbar {

namespace ipc {
class Listener;
struct PeerCredentials;
}

// Where a client reaches a listener: the socket path of its service, or of an anonymous listener.
struct ListenerEndpoint {
  std::string socketPath;
  bool operator==(const ListenerEndpoint&) const = default;
};

struct DaemonListenerLimits {
  // Connections open at once; one more is closed before its welcome. The app holds one or two.
  std::size_t maxConnections = 256;
  // Bytes of large frames (over 1 MiB) being received at once across every connection; a frame
  // that does not fit waits, up to `sendStallLimit`, and one larger than the whole budget ends
  // its connection.
  std::size_t frameBudgetBytes = 256u * 1024u * 1024u;
  // A peer that reads nothing of what is sent to it for this long is cut off.
  std::chrono::milliseconds sendStallLimit{30'000};
};


class DaemonListener {
 public:
  struct Target {
    struct MachService {
      std::string name;
      bool operator==(const MachService&) const = default;
    };
    struct Anonymous {
      bool operator==(const Anonymous&) const = default;
    };
    std::variant<MachService, Anonymous> where;

    static Target machService(std::string name) { return Target{MachService{std::move(name)}}; }
    static Target anonymous() { return Target{Anonymous{}}; }
    bool operator==(const Target&) const = default;
  };
  using Exporter = std::function<std::shared_ptr<NimbarDaemonProtocol>()>;

  using Limits = DaemonListenerLimits;

  // Throws NimbarError(internal) for a signed policy without a requirement, before any socket
  // exists, and for a socket that cannot be set up.
  DaemonListener(Target target, PeerPolicy policy, Exporter exporter, Limits limits = {});
  ~DaemonListener();
  DaemonListener(const DaemonListener&) = delete;
  DaemonListener& operator=(const DaemonListener&) = delete;

  ListenerEndpoint endpoint() const;
  void resume();
  // Stops accepting; connections already accepted live on until they end or the listener goes.
  // Safe to call from several threads at once and more than once: the first call does the work
  // and the others return once it is done.
  void invalidate();

  // The decision about one incoming peer.
  bool shouldAcceptNewConnection(const ipc::PeerCredentials& peer) const;

  const PeerPolicy& policy() const { return policy_; }
  const Limits& limits() const { return limits_; }
  // Connections accepted and not yet ended.
  std::size_t connectionCount() const;

 private:
  struct Served;
  struct Registry;
  PeerPolicy policy_;
  Exporter exporter_;
  Limits limits_;
  std::unique_ptr<ipc::Listener> listener_;
  std::shared_ptr<Registry> registry_;
  std::once_flag invalidated_;
};

}  // namespace nimbar
