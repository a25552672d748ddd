#include "kit/xpc/daemon_connection.h"

#include "kit/access/secret.h"
#include "kit/ipc/channel.h"
#include "kit/ipc/ipc_error.h"
#include "kit/ipc/listener.h"
#include "kit/ipc/socket_path.h"

namespace nimbar {


namespace {

NimbarError internal(std::string_view message) { return NimbarError(NimbarError::Code::internal, std::string(message)); }

// Secret bytes do not outlive their sending: the message's copy is wiped whether it left or not.
class SecretWipe {
 public:
  SecretWipe(const XPCMethod* method, std::vector<ipc::Value>& values) : method_(method), values_(values) {}
  SecretWipe(const SecretWipe&) = delete;
  SecretWipe& operator=(const SecretWipe&) = delete;
  ~SecretWipe() {
    if (method_ == nullptr) return;
    const auto kinds = method_->arguments();
    for (std::size_t i = 0; i < kinds.size() && i < values_.size(); ++i) {
      auto* d = std::get_if<ipc::Data>(&values_[i]);
      if (kinds[i] == XPCArgumentKind::secretBytes && d != nullptr) wipeMemory(d->bytes.data(), d->bytes.size());
    }
  }

 private:
  const XPCMethod* method_;
  std::vector<ipc::Value>& values_;
};

}  // namespace

XPCArgument xpcFiles(std::span<const int> fds) {
  ipc::FileHandles files;
  files.fds.reserve(fds.size());
  for (int fd : fds) files.fds.push_back(ipc::duplicateForSending(fd));
  return files;
}

// ---------------------------------------------------------------------------------------------

DaemonConnection::DaemonConnection(Private, std::string socketPath, PeerPolicy policy)
    : socketPath_(std::move(socketPath)), policy_(std::move(policy)), interface_(XPCInterface::daemon()) {}

std::shared_ptr<DaemonConnection> DaemonConnection::create(std::string_view serviceName, PeerPolicy policy) {
  std::string path;
  try {
    path = ipc::socketPath(serviceName);
  } catch (const ipc::IpcError&) {
    // A name with no socket path behaves as a service nobody serves: the first call invalidates.
  }
  return std::make_shared<DaemonConnection>(Private{}, std::move(path), std::move(policy));
}

std::shared_ptr<DaemonConnection> DaemonConnection::create(ListenerEndpoint endpoint, PeerPolicy policy) {
  return std::make_shared<DaemonConnection>(Private{}, std::move(endpoint.socketPath), std::move(policy));
}

DaemonConnection::~DaemonConnection() {
  std::shared_ptr<ipc::Channel> channel;
  std::vector<std::function<void(NimbarError)>> fails;
  {
    std::lock_guard lock(mutex_);
    channel = std::move(channel_);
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
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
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

std::shared_ptr<ipc::Channel> DaemonConnection::channel(std::uint64_t& generation) {
  std::lock_guard connecting(connectMutex_);
  std::shared_ptr<ipc::Channel> ended;
  {
    std::lock_guard lock(mutex_);
    if (closedError_) throw *closedError_;
    if (channel_ && !channel_->ended()) {
      generation = generation_;
      return channel_;
    }
    ended = std::move(channel_);
  }
  ended.reset();  // joins the reader of the interrupted channel, outside the lock
  bool firstConnection = false;
  {
    std::lock_guard lock(mutex_);
    firstConnection = generation_ == 0;
  }
  UniqueFd socket;
  try {
    if (socketPath_.empty()) throw ipc::IpcError(ipc::IpcFault::badName, "no socket path");
    socket = ipc::connectTo(socketPath_);
  } catch (const ipc::IpcError& e) {
    // Nobody serves the name: on a first connection that is an invalidation; after an
    // interruption only this call fails, and a later call tries again.
    if (firstConnection) {
      markClosed(internal(kInvalidatedMessage));
      throw internal(kInvalidatedMessage);
    }
    throw map(e);
  }
  // The daemon must pass our policy too; one that does not ends the connection as invalid.
  bool trusted = false;
  try {
    trusted = policy_.admits(ipc::peerCredentials(socket.get()));
  } catch (const ipc::IpcError&) {
    trusted = false;
  }
  if (!trusted) {
    markClosed(internal(kInvalidatedMessage));
    throw internal(kInvalidatedMessage);
  }
  auto ch = std::make_shared<ipc::Channel>(std::move(socket), ipc::ChannelRole::client);
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mutex_);
    gen = ++generation_;
  }
  std::weak_ptr<DaemonConnection> weakSelf = weak_from_this();
  ipc::Channel::Handlers handlers;
  handlers.message = [weakSelf, gen](ipc::Message&& m) {
    if (auto self = weakSelf.lock()) self->received(gen, std::move(m));
  };
  handlers.ended = [weakSelf, gen](const ipc::ChannelEnd& end) {
    if (auto self = weakSelf.lock()) self->ended(gen, end);
  };
  ch->start(std::move(handlers));
  // A daemon that refuses us closes before its welcome; nothing is sent until it has come.
  if (!ch->waitForWelcome(kWelcomeLimit)) {
    ch->shutdown();
    markClosed(internal(kInvalidatedMessage));
    throw internal(kInvalidatedMessage);
  }
  {
    std::lock_guard lock(mutex_);
    if (closedError_) {
      // Closed while connecting: this channel is not used.
      ch->shutdown();
      throw *closedError_;
    }
    channel_ = ch;
  }
  generation = gen;
  return ch;
}

void DaemonProxy::invoke(std::string_view selector, std::vector<XPCArgument> arguments, ReplyHandler onReply) {
  owner_->dispatch(key_, selector, std::move(arguments), std::move(onReply), fail_);
}

void DaemonConnection::dispatch(std::uint64_t key, std::string_view selector, std::vector<XPCArgument> args,
                                DaemonProxy::ReplyHandler onReply, const std::function<void(NimbarError)>& fail) {
  ipc::Message m;
  m.args = std::move(args);
  const XPCMethod* method = interface_->method(selector);
  const SecretWipe wipe(method, m.args);
  if (method == nullptr || !XPCInterface::argumentsFit(*method, m.args)) {
    fail(internal(kWrongInterfaceMessage));
    return;
  }
  m.kind = ipc::FrameKind::call;
  m.id = key;
  m.name = std::string(selector);
  try {
    std::uint64_t gen = 0;
    auto ch = channel(gen);
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(key);
      if (it == pending_.end()) return;  // already finished (closed meanwhile)
      const XPCMethod* shape = method;
      it->second.onReply = [shape, onReply = std::move(onReply), fail](std::vector<ipc::Value>&& values) {
        if (!XPCInterface::replyFits(*shape, values)) {
          fail(XPCEnvelope::decodeFailure("the reply does not have the method's shape"));
          return;
        }
        onReply(std::move(values));
      };
      it->second.generation = gen;
    }
    ch->send(m);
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
  // Before the welcome the connecting call is still waiting for it and reports the refusal
  // itself, after it has released the channel.
  if (!end.afterWelcome) return;
  // Interruption: the calls sent on this channel fail; the connection stays open and the next
  // call connects again.
  // The ended channel stays in place until the next call replaces it from the caller's thread (or
  // the destructor goes), so its reader is joined there rather than left to finish on its own.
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

asio::awaitable<StartedRun> DaemonConnection::startRun(const StartRunRequest& request,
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
