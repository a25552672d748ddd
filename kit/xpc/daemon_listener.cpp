#include "kit/xpc/daemon_listener.h"

#include <malloc.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kit/foundation/nimbar_log.h"
#include "kit/ipc/channel.h"
#include "kit/ipc/ipc_error.h"
#include "kit/ipc/listener.h"
#include "kit/ipc/socket_path.h"

namespace nimbar {

namespace {

// Drops the channel on this thread, so its reader is joined here and never left to finish alone.
template <class S>
void release(S& served) {
  auto channel = std::move(served.channel);
  channel.reset();
}

const log::Logger& listenerLog() {
  static const log::Logger logger = NimbarLog::logger("listener");
  return logger;
}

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
// (held weakly, as the connection's end handlers hold it). Only the accept thread, the reaper and
// the destructor touch `channel` after the start; the handlers reach the channel weakly.
struct DaemonListener::Served {
  std::shared_ptr<ipc::Channel> channel;
  std::shared_ptr<NimbarDaemonProtocol> exported;
  std::weak_ptr<ConnectionLifecycleObserver> observer;
};

struct DaemonListener::Registry {
  std::mutex mutex;
  std::condition_variable reap;
  std::map<std::uint64_t, std::shared_ptr<Served>> served;
  // Ended connections waiting for the reaper, which joins their reader threads.
  std::vector<std::shared_ptr<Served>> finished;
  std::uint64_t next = 1;
  bool closing = false;
  // Connections closed at the limit since it was last reached (0: not at the limit).
  std::uint64_t refusedAtLimit = 0;
  std::thread reaper;

  // The one end of a connection: it leaves the table, its object hears of it, and the reaper
  // releases its socket and reader. Later calls for the same connection do nothing.
  void end(std::uint64_t key) {
    std::shared_ptr<Served> s;
    {
      std::lock_guard lock(mutex);
      auto it = served.find(key);
      if (it == served.end()) return;
      s = std::move(it->second);
      served.erase(it);
    }
    auto observer = s->observer.lock();
    // The exported object goes with its connection; the observer hears of the end first.
    auto exported = std::move(s->exported);
    {
      std::lock_guard lock(mutex);
      // While closing, the destructor holds every connection and releases it itself.
      if (!closing) finished.push_back(std::move(s));
    }
    reap.notify_all();
    if (observer) observer->connectionEnded();
  }

  void reapLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      reap.wait(lock, [&] { return closing || !finished.empty(); });
      std::vector<std::shared_ptr<Served>> batch;
      batch.swap(finished);
      const bool stop = closing;
      lock.unlock();
      for (auto& f : batch) release(*f);
      batch.clear();
      lock.lock();
      if (stop && finished.empty()) return;
    }
  }
};

namespace {
constexpr int kMappedBlockBytes = 8 * 1024 * 1024;
// Free memory at the top of a heap kept for the next frame instead of being given back and
// faulted in again for every frame of a megabyte or so.
constexpr int kKeptFreeBytes = 4 * 1024 * 1024;
}  // namespace

DaemonListener::DaemonListener(Target target, PeerPolicy policy, Exporter exporter, Limits limits)
    : policy_(std::move(policy)),
      exporter_(std::move(exporter)),
      limits_(limits),
      registry_(std::make_shared<Registry>()) {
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
  registry_->reaper = std::thread([registry = registry_] { registry->reapLoop(); });
  // The heap would keep the memory of a large frame once it is freed: the allocator raises its
  // own mapping threshold to the size of each large block it frees, so later blocks of that size
  // stay in the heap for good. A fixed threshold keeps blocks above it mapped on their own and
  // returned on free, and the heap trimmed; smaller frames, the common ones, still reuse heap
  // memory without page faults.
  static std::once_flag largeBlocksMapped;
  std::call_once(largeBlocksMapped, [] {
    ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    ::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  });
}

DaemonListener::~DaemonListener() {
  invalidate();
  {
    std::lock_guard lock(registry_->mutex);
    registry_->closing = true;
  }
  registry_->reap.notify_all();
  registry_->reaper.join();
  // Accepted connections end with the listener: their channels are shut and their readers joined
  // here, outside the registry's lock (their end handlers tell their objects), before the
  // exported objects go.
  std::vector<std::shared_ptr<Served>> all;
  {
    std::lock_guard lock(registry_->mutex);
    for (auto& [key, s] : registry_->served) all.push_back(s);
    for (auto& s : registry_->finished) all.push_back(s);
    registry_->finished.clear();
  }
  for (auto& s : all) {
    if (s->channel) s->channel->shutdown();
  }
  for (auto& s : all) release(*s);
}

ListenerEndpoint DaemonListener::endpoint() const { return ListenerEndpoint{listener_->path()}; }

bool DaemonListener::shouldAcceptNewConnection(const ipc::PeerCredentials& peer) const {
  return policy_.admits(peer);
}

std::size_t DaemonListener::connectionCount() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->served.size();
}

void DaemonListener::resume() {
  std::weak_ptr<Registry> weakRegistry = registry_;
  auto exporter = exporter_;
  auto interface = XPCInterface::daemon();
  const std::size_t maxConnections = limits_.maxConnections;
  ipc::ChannelLimits channelLimits;
  channelLimits.stallLimit = limits_.sendStallLimit;
  channelLimits.budget = std::make_shared<ipc::FrameBudget>(limits_.frameBudgetBytes);
  listener_->start(
      [this](const ipc::PeerCredentials& peer) { return shouldAcceptNewConnection(peer); },
      [weakRegistry, exporter, interface, maxConnections](std::unique_ptr<ipc::Channel> accepted,
                                                          const ipc::PeerCredentials&) {
        auto registry = weakRegistry.lock();
        if (!registry) return;
        auto served = std::make_shared<Served>();
        served->channel = std::shared_ptr<ipc::Channel>(std::move(accepted));
        std::uint64_t key = 0;
        std::uint64_t refusedBefore = 0;
        {
          std::lock_guard lock(registry->mutex);
          if (registry->closing) return;
          if (registry->served.size() >= maxConnections) {
            // Closed before its welcome when `served` goes: the peer sees a refusal. Logged
            // once per episode at the limit.
            if (registry->refusedAtLimit++ > 0) return;
          } else {
            refusedBefore = std::exchange(registry->refusedAtLimit, 0);
            key = registry->next++;
            registry->served.emplace(key, served);
          }
        }
        if (key == 0) {
          listenerLog().write(log::Level::error, "connection limit reached: new connections are closed",
                              {{"limit", std::to_string(maxConnections)}});
          return;
        }
        if (refusedBefore > 0) {
          listenerLog().write(log::Level::defaultLevel, "below the connection limit again",
                              {{"closedConnections", std::to_string(refusedBefore)}});
        }
        try {
          served->exported = exporter();
        } catch (const std::exception& e) {
          listenerLog().write(log::Level::error, "no object for a new connection", {{"error", e.what()}});
          registry->end(key);
          return;
        }
        served->observer = std::dynamic_pointer_cast<ConnectionLifecycleObserver>(served->exported);
        std::weak_ptr<Served> weakServed = served;
        std::weak_ptr<ipc::Channel> weakChannel = served->channel;
        ipc::Channel::Handlers handlers;
        handlers.message = [weakServed, weakChannel, interface](ipc::Message&& m) {
          auto s = weakServed.lock();
          if (!s || !s->exported) return;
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
        handlers.ended = [weakRegistry, key](const ipc::ChannelEnd&) {
          if (auto reg = weakRegistry.lock()) reg->end(key);
        };
        // Held here until start() returns: a peer that is already gone may end the connection,
        // and the reaper drop its share, before then.
        const auto channel = served->channel;
        try {
          channel->start(std::move(handlers));
        } catch (const std::exception& e) {
          // No reader: nothing else will report this end.
          listenerLog().write(log::Level::error, "a new connection could not start", {{"error", e.what()}});
          registry->end(key);
        }
      },
      std::move(channelLimits));
}

void DaemonListener::invalidate() {
  std::call_once(invalidated_, [this] { listener_->stop(); });
}

}  // namespace nimbar
