// The daemon's end of the link: listens under a service name (or anonymously), admits only peers
// that pass its policy, and gives every accepted connection a fresh exported object, told through
// ConnectionLifecycleObserver when its connection ends.
#pragma once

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

  // Throws NimbarError(internal) for a signed policy without a requirement, before any socket
  // exists, and for a socket that cannot be set up.
  DaemonListener(Target target, PeerPolicy policy, Exporter exporter);
  ~DaemonListener();
  DaemonListener(const DaemonListener&) = delete;
  DaemonListener& operator=(const DaemonListener&) = delete;

  ListenerEndpoint endpoint() const;
  void resume();
  // Stops accepting; connections already accepted live on until they end or the listener goes.
  void invalidate();

  // The decision about one incoming peer.
  bool shouldAcceptNewConnection(const ipc::PeerCredentials& peer) const;

  const PeerPolicy& policy() const { return policy_; }

 private:
  struct Served;
  struct Registry;
  PeerPolicy policy_;
  Exporter exporter_;
  std::unique_ptr<ipc::Listener> listener_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace nimbar
