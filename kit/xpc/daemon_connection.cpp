#include "kit/xpc/daemon_connection.h"

#include "kit/access/secret.h"
#include "kit/ipc/channel.h"
#include "kit/ipc/ipc_error.h"
#include "kit/ipc/listener.h"
#include "kit/ipc/socket_path.h"

namespace nimbar {


namespace {

NimbarError internal(std::string_view message) { return NimbarError(NimbarError::Code::internal, std::string(message)); }

// A call's message. Secret bytes do not outlive their sending: the message's copy is wiped
// whether it left or not (the transport wipes any copy of its own).
class CallMessage {
 public:
  CallMessage(const XPCMethod* method, std::vector<ipc::Value> args) : method_(method) { message.args = std::move(args); }
  CallMessage(const CallMessage&) = delete;
  CallMessage& operator=(const CallMessage&) = delete;
  ~CallMessage() {
    if (method_ == nullptr) return;
    const auto kinds = method_->arguments();
    for (std::size_t i = 0; i < kinds.size() && i < message.args.size(); ++i) {
      auto* d = std::get_if<ipc::Data>(&message.args[i]);
      if (kinds[i] == XPCArgumentKind::secretBytes && d != nullptr) wipeMemory(d->bytes.data(), d->bytes.size());
    }
  }
  ipc::Message message;

 private:
  const XPCMethod* method_;
};

}  // namespace

// A call waiting for its connection's welcome.
struct DaemonConnection::Waiting {
  std::uint64_t key = 0;
  std::unique_ptr<CallMessage> call;
  std::function<void(NimbarError)> fail;
};

XPCArgument xpcFiles(std::span<const int> fds) {
  ipc::FileHandles files;
  files.fds.reserve(fds.size());
  for (int fd : fds) files.fds.push_back(ipc::duplicateForSending(fd));
  return files;
}

// ---------------------------------------------------------------------------------------------

DaemonConnection::DaemonConnection(Private, std::string socketPath, PeerPolicy policy, Limits limits)
    : socketPath_(std::move(socketPath)),
      policy_(std::move(policy)),
      limits_(limits),
      interface_(XPCInterface::daemon()) {}

std::shared_ptr<DaemonConnection> DaemonConnection::create(std::string_view serviceName, PeerPolicy policy,
                                                           Limits limits) {
  std::string path;
  try {
    path = ipc::socketPath(serviceName);
  } catch (const ipc::IpcError&) {
    // A name with no socket path behaves as a service nobody serves: the first call invalidates.
  }
  return std::make_shared<DaemonConnection>(Private{}, std::move(path), std::move(policy), limits);
}

std::shared_ptr<DaemonConnection> DaemonConnection::create(ListenerEndpoint endpoint, PeerPolicy policy,
                                                           Limits limits) {
  return std::make_shared<DaemonConnection>(Private{}, std::move(endpoint.socketPath), std::move(policy), limits);
}

DaemonConnection::~DaemonConnection() {
  std::shared_ptr<ipc::Channel> channel;
  std::vector<std::function<void(NimbarError)>> fails;
  std::vector<Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    channel = std::move(channel_);
    waiting.swap(waiting_);
    for (auto& [key, e] : pending_) fails.push_back(std::move(e.fail));
    pending_.clear();
    sinks_.clear();
  }
  // Shut and joined before anything it could call back into is gone.
  if (channel) channel->shutdown();
  channel.reset();
  for (auto& f : fails) f(internal(kClosedByClientMessage));
}

void DaemonConnection::close() {
  markClosed(internal(kClosedByClientMessage));
  std::shared_ptr<ipc::Channel> channel;
  std::vector<Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
    waiting.swap(waiting_);
  }
  if (channel) channel->shutdown();
}

NimbarError DaemonConnection::map(const std::exception& error) {
  if (const auto* n = dynamic_cast<const NimbarError*>(&error)) return *n;
  if (const auto* i = dynamic_cast<const ipc::IpcError*>(&error); i && i->fault() == ipc::IpcFault::closed) {
    return internal(std::string(kInterruptedMessage) + " (" + i->what() + ")");
  }
  return internal(std::string("Could not reach the Nimbar daemon. (") + error.what() + ")");
}

std::uint64_t DaemonConnection::enter(std::function<void(NimbarError)> fail, std::optional<NimbarError>& closed) {
  std::lock_guard lock(mutex_);
  const std::uint64_t key = nextKey_++;
  if (closedError_) {
    closed = closedError_;
    return key;
  }
  pending_.emplace(key, Entry{std::move(fail), {}, 0});
  return key;
}

void DaemonConnection::remove(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  pending_.erase(key);
}

void DaemonConnection::markClosed(NimbarError error) {
  std::vector<std::function<void(NimbarError)>> fails;
  NimbarError first = error;
  {
    std::lock_guard lock(mutex_);
    if (!closedError_) closedError_ = std::move(error);
    first = *closedError_;
    for (auto& [key, e] : pending_) fails.push_back(e.fail);
  }
  for (auto& f : fails) f(first);
}

void DaemonConnection::startChannel(const std::shared_ptr<ipc::Channel>& ch, std::uint64_t generation) {
  std::weak_ptr<DaemonConnection> weakSelf = weak_from_this();
  ipc::Channel::Handlers handlers;
  handlers.message = [weakSelf, generation](ipc::Message&& m) {
    if (auto self = weakSelf.lock()) self->received(generation, std::move(m));
  };
  handlers.ended = [weakSelf, generation](const ipc::ChannelEnd& end) {
    if (auto self = weakSelf.lock()) self->ended(generation, end);
  };
  handlers.welcomed = [weakSelf, generation] {
    if (auto self = weakSelf.lock()) self->welcomed(generation);
  };
  // The daemon must pass our policy too; one that does not ends the connection as invalid.
  handlers.admit = [policy = policy_](const ipc::PeerCredentials& peer) { return policy.admits(peer); };
  ch->start(std::move(handlers));
}

void DaemonConnection::sendWaiting(std::vector<Waiting> waiting, const std::shared_ptr<ipc::Channel>& channel) {
  for (auto& w : waiting) {
    try {
      channel->send(w.call->message);
    } catch (const std::exception& e) {
      w.fail(map(e));
    }
  }
}

void DaemonConnection::welcomed(std::uint64_t generation) {
  std::vector<Waiting> waiting;
  std::shared_ptr<ipc::Channel> channel;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !channel_) return;
    welcomed_ = true;
    connecting_ = false;
    waiting.swap(waiting_);
    channel = channel_;
  }
  sendWaiting(std::move(waiting), channel);
}

void DaemonProxy::invoke(std::string_view selector, std::vector<XPCArgument> arguments, ReplyHandler onReply) {
  owner_->dispatch(key_, selector, std::move(arguments), std::move(onReply), fail_);
}

void DaemonConnection::dispatch(std::uint64_t key, std::string_view selector, std::vector<XPCArgument> args,
                                DaemonProxy::ReplyHandler onReply, const std::function<void(NimbarError)>& fail) {
  const XPCMethod* method = interface_->method(selector);
  auto call = std::make_unique<CallMessage>(method, std::move(args));
  ipc::Message& m = call->message;
  if (method == nullptr || !XPCInterface::argumentsFit(*method, m.args)) {
    fail(internal(kWrongInterfaceMessage));
    return;
  }
  m.kind = ipc::FrameKind::call;
  m.id = key;
  m.name = std::string(selector);
  std::shared_ptr<ipc::Channel> ready;
  std::shared_ptr<ipc::Channel> starting;
  std::shared_ptr<ipc::Channel> replaced;
  std::optional<NimbarError> failure;
  bool invalidated = false;
  std::uint64_t startGeneration = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;  // already finished (closed meanwhile)
    if (closedError_) {
      failure = closedError_;
    } else {
      const XPCMethod* shape = method;
      it->second.onReply = [shape, onReply = std::move(onReply), fail](std::vector<ipc::Value>&& values) {
        if (!XPCInterface::replyFits(*shape, values)) {
          fail(XPCEnvelope::decodeFailure("the reply does not have the method's shape"));
          return;
        }
        onReply(std::move(values));
      };
      if (channel_ && welcomed_ && !channel_->ended()) {
        ready = channel_;
        it->second.generation = generation_;
      } else if (connecting_) {
        // Connecting: the call goes out with the others when the welcome comes.
        it->second.generation = generation_;
        waiting_.push_back(Waiting{key, std::move(call), fail});
      } else if (socketPath_.empty()) {
        // A name with no socket path: nobody serves it. On a first connection that is an
        // invalidation; after an interruption only this call fails.
        if (generation_ == 0) {
          invalidated = true;
        } else {
          failure = map(ipc::IpcError(ipc::IpcFault::badName, "no socket path"));
        }
      } else {
        // No connection, or an interrupted one: a new one starts (its reader connects), and the
        // ended one is released here, outside the lock.
        ipc::ChannelLimits limits;
        limits.welcomeLimit = limits_.welcomeLimit;
        limits.stallLimit = limits_.sendStallLimit;
        try {
          starting = std::make_shared<ipc::Channel>(socketPath_, limits);
        } catch (const std::exception& e) {
          failure = map(e);  // no descriptor for it: only this call fails
        }
        if (starting) {
          replaced = std::move(channel_);
          channel_ = starting;
          startGeneration = ++generation_;
          welcomed_ = false;
          connecting_ = true;
          it->second.generation = startGeneration;
          waiting_.push_back(Waiting{key, std::move(call), fail});
        }
      }
    }
  }
  replaced.reset();
  if (invalidated) {
    markClosed(internal(kInvalidatedMessage));
    return;
  }
  if (failure) {
    fail(std::move(*failure));
    return;
  }
  if (starting) {
    try {
      startChannel(starting, startGeneration);
    } catch (const std::exception& e) {
      // No thread for the connection: the calls waiting for it fail, the next call tries again.
      std::vector<Waiting> waiting;
      {
        std::lock_guard lock(mutex_);
        if (generation_ == startGeneration) {
          waiting.swap(waiting_);
          connecting_ = false;
        }
      }
      for (auto& w : waiting) w.fail(map(e));
    }
    return;
  }
  if (!ready) return;
  try {
    ready->send(m);
  } catch (const std::exception& e) {
    fail(map(e));
  }
}

void DaemonConnection::received(std::uint64_t generation, ipc::Message&& m) {
  if (m.kind == ipc::FrameKind::reply) {
    DaemonProxy::ReplyHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(m.id);
      if (it == pending_.end() || it->second.generation != generation) return;  // already finished
      handler = it->second.onReply;
    }
    if (handler) handler(std::move(m.args));
    return;
  }
  if (m.kind == ipc::FrameKind::oneWay && m.name == kRunProgressSelector && m.args.size() == 1) {
    std::function<void(const RunProgress&)> sink;
    {
      std::lock_guard lock(mutex_);
      if (auto it = sinks_.find(m.id); it != sinks_.end()) sink = it->second;
    }
    auto* data = std::get_if<ipc::Data>(&m.args[0]);
    if (!sink || data == nullptr) return;
    RunProgress progress;
    try {
      progress = XPCEnvelope::decode<RunProgress>(data->bytes);
    } catch (const NimbarError&) {
      return;  // progress that does not read is dropped without a word
    }
    try {
      sink(progress);
    } catch (const std::exception&) {
      // Progress is one-way and best effort: a failing handler loses its line, not the run start.
    }
  }
  // Calls from the daemon are not part of the interface: the client exports nothing else.
}

void DaemonConnection::ended(std::uint64_t generation, const ipc::ChannelEnd& end) {
  if (end.reason == ipc::EndReason::closedLocally) return;  // close() has said what happened
  // The ended channel stays in place until the next call replaces it from the caller's thread (or
  // the destructor goes), so its reader is joined there rather than left to finish on its own.
  if (!end.afterWelcome) {
    std::vector<Waiting> waiting;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      waiting.swap(waiting_);
      connecting_ = false;
    }
    // Nobody serves the name: on a first connection that is an invalidation; after an
    // interruption only the calls waiting for this connection fail, and a later call tries again.
    // Anything else before the welcome (a refusal, an untrusted daemon, no welcome in time) closes
    // the connection for good.
    if (end.reason == ipc::EndReason::unreachable && generation > 1) {
      for (auto& w : waiting) w.fail(internal(std::string("Could not reach the Nimbar daemon. (") + end.detail + ")"));
      return;
    }
    markClosed(internal(kInvalidatedMessage));
    return;
  }
  // Interruption: the calls sent on this channel fail; the connection stays open and the next
  // call connects again.
  std::vector<std::function<void(NimbarError)>> fails;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, e] : pending_) {
      if (e.generation == generation) fails.push_back(e.fail);
    }
  }
  for (auto& f : fails) f(internal(kInterruptedMessage));
}

std::uint64_t DaemonConnection::addSink(std::function<void(const RunProgress&)> handler) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextKey_++;
  sinks_.emplace(id, handler ? std::move(handler) : [](const RunProgress&) {});
  return id;
}

void DaemonConnection::removeSink(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  sinks_.erase(id);
}

std::size_t DaemonConnection::sinkCount() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<DaemonInfo> DaemonConnection::hello() {
  std::vector<XPCArgument> args;
  args.push_back(xpcNumber(ProtocolVersion::current));
  auto call = send<DaemonInfo>("hello()", daemonMethod(DaemonMethod::hello).selector, std::move(args));
  DaemonInfo info = co_await std::move(call);
  // Checked after the call has been logged as a success.
  ProtocolVersion::check(ProtocolVersion::current, info.protocolVersion);
  co_return info;
}

asio::awaitable<StartedRun> DaemonConnection::startRun(StartRunRequest request,
                                                       std::function<void(const RunProgress&)> progress) {
  // Encoded before any progress sink exists; a failure is thrown at once.
  auto json = std::make_shared<XPCArgument>(xpcRecord(request));
  const std::uint64_t sinkId = addSink(std::move(progress));
  std::weak_ptr<DaemonConnection> weakSelf = weak_from_this();
  Body<StartedRun> body = [json, sinkId](DaemonProxy& proxy, const std::shared_ptr<PendingCall<StartedRun>>& pc) {
    std::vector<XPCArgument> args;
    args.push_back(std::move(*json));
    args.push_back(ipc::SinkRef{sinkId});
    const std::string_view selector = daemonMethod(DaemonMethod::startRun).selector;
    proxy.invoke(selector, std::move(args), [pc](std::vector<ipc::Value>&& values) {
      try {
        StartRunReply reply =
            XPCEnvelope::decodeReply(std::type_identity<StartRunReply>{}, takeReplyData(values, 0),
                                     takeReplyData(values, 2));
        pc->succeed(StartedRun{std::move(reply), takeReplyFile(values, 1)});
      } catch (const NimbarError& e) {
        pc->fail(e);
      }
    });
  };
  // The sink goes when its call ends: progress of a start travels before its reply on the same
  // stream, so nothing it should hear can come later.
  std::function<void(std::function<void(XPCOutcome<StartedRun>)>)> start =
      [weakSelf, body, sinkId](std::function<void(XPCOutcome<StartedRun>)> done) {
        auto self = weakSelf.lock();
        if (!self) {
          done(XPCOutcome<StartedRun>(std::in_place_index<1>, internal(kClosedByClientMessage)));
          return;
        }
        self->call<StartedRun>("startRun(_:progress:)", body, [weakSelf, sinkId, done](XPCOutcome<StartedRun> o) {
          if (auto owner = weakSelf.lock()) owner->removeSink(sinkId);
          done(std::move(o));
        });
      };
  auto call = await<StartedRun>(std::move(start));
  StartedRun started = co_await std::move(call);
  co_return started;
}

asio::awaitable<UniqueFd> DaemonConnection::attachRun(std::string runId) {
  std::vector<XPCArgument> args;
  args.push_back(xpcText(std::move(runId)));
  return sendForTerminal("attachRun(_:)", daemonMethod(DaemonMethod::attachRun).selector, std::move(args),
                         "The daemon sent no terminal.");
}

asio::awaitable<UniqueFd> DaemonConnection::sendForTerminal(std::string_view function, std::string_view selector,
                                                            std::vector<XPCArgument> args,
                                                            std::string noTerminalMessage) {
  auto shared = std::make_shared<std::vector<XPCArgument>>(std::move(args));
  std::string sel(selector);
  return call<UniqueFd>(function, [shared, sel, noTerminalMessage](DaemonProxy& proxy,
                                                                    const std::shared_ptr<PendingCall<UniqueFd>>& pc) {
    proxy.invoke(sel, std::move(*shared), [pc, noTerminalMessage](std::vector<ipc::Value>&& values) {
      // Error data wins over a handle; a handle that came with it is closed here.
      if (auto error = takeReplyData(values, 1)) {
        pc->fail(XPCEnvelope::decodeError(*error));
      } else if (auto fd = takeReplyFile(values, 0)) {
        pc->succeed(std::move(*fd));
      } else {
        pc->fail(internal(noTerminalMessage));
      }
    });
  });
}

void DaemonConnection::logOutcome(std::string_view call, std::int64_t ms, const NimbarError* error) {
  static const log::Logger clientLog = NimbarLog::logger("client");
  NimbarLog::outcome(clientLog, "app", call, ms, error ? std::optional<NimbarError>(*error) : std::nullopt);
}

}  // namespace nimbar
