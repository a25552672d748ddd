// The object the daemon exports on every accepted connection: it answers all 73 methods of the
// daemon protocol over one copy of the service bundle and the daemon's one serve state. One
// table routes every method: each runs its own stopping refusal and checks, then its service or,
// where the service has not arrived yet, that family's unavailable answer.
#pragma once

#include <memory>

#include "daemon/nimbard/api/frame/call_frame.h"
#include "daemon/nimbard/services/serve_services.h"
#include "daemon/nimbard/services/serve_state.h"
#include "kit/xpc/nimbar_daemon_protocol.h"

namespace nimbar::daemon {

class DaemonAPI : public NimbarDaemonProtocol, public ConnectionLifecycleObserver {
 public:
  DaemonAPI(ServeServices services, std::shared_ptr<ServeState> state);

  void receive(const XPCMethod& method, XPCArguments arguments, XPCReply reply) override;
  void connectionEnded() override { watchers_->connectionEnded(); }

  std::uint64_t watch(std::function<void()> watcher) { return watchers_->watch(std::move(watcher)); }
  void unwatch(std::uint64_t id) { watchers_->unwatch(id); }

  // The sentence of the settings-file calls until the configuration store is in the bundle.
  static NimbarError settingsUnavailable();

 private:
  ServeServices services_;
  std::shared_ptr<ServeState> state_;
  std::shared_ptr<ConnectionWatchers> watchers_ = std::make_shared<ConnectionWatchers>();
};

}  // namespace nimbar::daemon
