#include "kit/xpc/daemon_listener.h"

#include <map>

#include "kit/ipc/channel.h"
#include "kit/ipc/ipc_error.h"
#include "kit/ipc/listener.h"
#include "kit/ipc/socket_path.h"

namespace nimbar {


namespace {

// The caller's progress object as the daemon sees it: each call becomes a one-way message.
class RemoteProgressSink final : public NimbarRunProgressSink {
 public:
  RemoteProgressSink(std::weak_ptr<ipc::Channel> channel, std::uint64_t sinkId)
      : channel_(std::move(channel)), sinkId_(sinkId) {}
  void runProgress(const XPCData& data) override {
    auto channel = channel_.lock();
    if (!channel) return;
    ipc::Message m;
    m.kind = ipc::FrameKind::oneWay;
    m.id = sinkId_;
    m.name = std::string(kRunProgressSelector);
    m.args.emplace_back(ipc::Data{data});
    try {
      channel->send(m);
    } catch (const ipc::IpcError&) {
      // One-way: a caller that has gone cannot be told.
    }
  }

 private:
  std::weak_ptr<ipc::Channel> channel_;
  std::uint64_t sinkId_;
};

}  // namespace

// One accepted connection: the channel, its exported object (held strongly) and the observer
// (held weakly, as the connection's end handlers hold it). Only the accept thread and the
// destructor touch `channel` after the start; the handlers reach the channel weakly.
struct DaemonListener::Served {
  std::shared_ptr<ipc::Channel> channel;
  std::shared_ptr<NimbarDaemonProtocol> exported;
  std::weak_ptr<ConnectionLifecycleObserver> observer;
};

namespace {

// Drops the channel on this thread, so its reader is joined here and never left to finish alone.
template <class S>
void release(S& served) {
  auto channel = std::move(served.channel);
  channel.reset();
}

}  // namespace

struct DaemonListener::Registry {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Served>> served;
  // Ended connections, released from the accept thread or the destructor so that their reader
  // threads are joined, never left to finish on their own.
  std::vector<std::shared_ptr<Served>> finished;
  std::uint64_t next = 1;
  bool closing = false;
};

DaemonListener::DaemonListener(Target target, PeerPolicy policy, Exporter exporter)
    : policy_(std::move(policy)), exporter_(std::move(exporter)), registry_(std::make_shared<Registry>()) {
  if (const auto* s = policy_.asSigned(); s && s->requirement.empty()) {
    throw NimbarError(NimbarError::Code::internal,
                      "This build has no code signing requirement, so the daemon will not listen.");
  }
  try {
    if (const auto* m = std::get_if<Target::MachService>(&target.where)) {
      listener_ = std::make_unique<ipc::Listener>(ipc::socketPath(m->name));
    } else {
      listener_ = ipc::Listener::anonymous();
    }
  } catch (const ipc::IpcError& e) {
    throw NimbarError(NimbarError::Code::internal, std::string("The daemon cannot listen: ") + e.what());
  }
}

DaemonListener::~DaemonListener() {
  invalidate();
  // Accepted connections end with the listener: their channels are shut and their readers joined
  // here, outside the registry's lock, before the exported objects go.
  std::map<std::uint64_t, std::shared_ptr<Served>> served;
  std::vector<std::shared_ptr<Served>> finished;
  {
    std::lock_guard lock(registry_->mutex);
    registry_->closing = true;
    served.swap(registry_->served);
    finished.swap(registry_->finished);
  }
  for (auto& [id, s] : served) s->channel->shutdown();
  for (auto& [id, s] : served) release(*s);
  for (auto& s : finished) release(*s);
}

ListenerEndpoint DaemonListener::endpoint() const { return ListenerEndpoint{listener_->path()}; }

bool DaemonListener::shouldAcceptNewConnection(const ipc::PeerCredentials& peer) const {
  return policy_.admits(peer);
}

void DaemonListener::resume() {
  std::weak_ptr<Registry> weakRegistry = registry_;
  auto exporter = exporter_;
  auto interface = XPCInterface::daemon();
  listener_->start(
      [this](const ipc::PeerCredentials& peer) { return shouldAcceptNewConnection(peer); },
      [weakRegistry, exporter, interface](std::unique_ptr<ipc::Channel> channel, const ipc::PeerCredentials&) {
        auto registry = weakRegistry.lock();
        if (!registry) return;
        auto served = std::make_shared<Served>();
        served->channel = std::shared_ptr<ipc::Channel>(std::move(channel));
        served->exported = exporter();
        served->observer = std::dynamic_pointer_cast<ConnectionLifecycleObserver>(served->exported);
        std::uint64_t key = 0;
        std::vector<std::shared_ptr<Served>> finished;
        {
          std::lock_guard lock(registry->mutex);
          if (registry->closing) return;
          key = registry->next++;
          registry->served.emplace(key, served);
          finished.swap(registry->finished);
        }
        for (auto& f : finished) release(*f);
        std::weak_ptr<Served> weakServed = served;
        std::weak_ptr<ipc::Channel> weakChannel = served->channel;
        ipc::Channel::Handlers handlers;
        handlers.message = [weakServed, weakChannel, interface](ipc::Message&& m) {
          auto s = weakServed.lock();
          if (!s) return;
          const XPCMethod* method = m.kind == ipc::FrameKind::call ? interface->method(m.name) : nullptr;
          if (method == nullptr || !XPCInterface::argumentsFit(*method, m.args)) {
            // Not our interface: a peer that speaks something else is cut off.
            if (auto ch = weakChannel.lock()) ch->shutdown();
            return;
          }
          std::shared_ptr<NimbarRunProgressSink> progress;
          for (auto& v : m.args) {
            if (const auto* sink = std::get_if<ipc::SinkRef>(&v)) {
              progress = std::make_shared<RemoteProgressSink>(weakChannel, sink->id);
            }
          }
          XPCReply reply(weakChannel, m.id, *method);
          try {
            s->exported->receive(*method, XPCArguments(std::move(m.args), std::move(progress)), std::move(reply));
          } catch (const std::exception&) {
            // A handler that throws has dropped its reply, whose destructor has answered the caller
            // with an internal error; the connection and the other calls go on.
          }
        };
        handlers.ended = [weakServed, weakRegistry, key](const ipc::ChannelEnd&) {
          std::shared_ptr<NimbarDaemonProtocol> exported;
          std::shared_ptr<ConnectionLifecycleObserver> observer;
          {
            auto s = weakServed.lock();
            if (!s) return;
            observer = s->observer.lock();
            // The exported object goes with its connection; the observer hears of the end first.
            exported = std::move(s->exported);
            if (auto reg = weakRegistry.lock()) {
              std::lock_guard lock(reg->mutex);
              if (auto it = reg->served.find(key); it != reg->served.end()) {
                reg->served.erase(it);
                if (!reg->closing) reg->finished.push_back(std::move(s));
              }
            }
          }
          if (observer) observer->connectionEnded();
        };
        served->channel->start(std::move(handlers));
      });
}

void DaemonListener::invalidate() { listener_->stop(); }

}  // namespace nimbar
