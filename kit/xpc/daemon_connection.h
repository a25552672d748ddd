// The app's client of the daemon: one object per connection, used from many tasks at once.
//
// Every call takes one road: the call is registered as pending, sent through a proxy that checks
// it against the daemon's interface, and finished exactly once by whichever comes first of its
// reply, a send failure, an interruption (the daemon went away after the welcome: calls in flight
// fail, the next call reconnects lazily), an invalidation (the socket closed before the welcome,
// or no welcome came within the welcome limit: absent daemon or refused peer; the connection is
// closed for good) or close(). The outcome of every call is logged before it is handed back. The
// connection never retries and sets no time limit on a call.
//
// Nothing here waits for the daemon on the caller's thread: a call that finds no connection
// starts one (the connect, the peer check and the welcome happen on the transport's reader
// thread) and waits in a queue, sent when the welcome arrives; sends never wait for the socket
// (what it does not take at once is written by the reader, and a daemon that stops reading for
// the send stall limit interrupts the connection).
//
// Replies and progress arrive on the transport's reader thread; the one lock guards the pending
// table, the waiting calls, the closing error, the progress sinks and the channel, and is never
// held while a callback, the logger or a caller runs. Destroying the object shuts the socket,
// joins its reader and fails the calls still in flight.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/foundation/nimbar_log.h"
#include "kit/io/unique_fd.h"
#include "kit/run/start_run_reply.h"
#include "kit/run/start_run_request.h"
#include "kit/xpc/daemon_info.h"
#include "kit/xpc/daemon_listener.h"
#include "kit/xpc/service_name.h"
#include "kit/xpc/xpc_envelope.h"
#include "kit/xpc/xpc_interface.h"
#include "kit/ipc/message.h"

namespace nimbar {

namespace ipc {
class Channel;
struct ChannelEnd;
}

// One call in flight, finished exactly once: the first of succeed/fail resumes the caller, later
// ones do nothing.
template <class T>
class PendingCall {
 public:
  using Continuation = std::function<void(XPCOutcome<T>)>;

  explicit PendingCall(Continuation continuation) : continuation_(std::move(continuation)) {}

  // Set before the call is entered into the pending table, so every finish also removes it.
  void setOnFinish(std::function<void()> onFinish) { onFinish_ = std::move(onFinish); }

  std::optional<Continuation> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(continuation_, std::nullopt);
  }
  void succeed(T value) { resume(XPCOutcome<T>(std::in_place_index<0>, std::move(value))); }
  void fail(NimbarError error) { resume(XPCOutcome<T>(std::in_place_index<1>, std::move(error))); }
  // Finishes with the envelope's reading of a payload-and-error reply.
  void finish(const std::optional<XPCData>& payload, const std::optional<XPCData>& error) {
    try {
      succeed(XPCEnvelope::decodeReply(std::type_identity<T>{}, payload, error));
    } catch (const NimbarError& e) {
      fail(e);
    }
  }

 private:
  void resume(XPCOutcome<T> outcome) {
    auto c = take();
    if (!c) return;
    if (onFinish_) onFinish_();
    (*c)(std::move(outcome));
  }
  std::mutex mutex_;
  std::optional<Continuation> continuation_;
  std::function<void()> onFinish_;
};

// The result of a run start: the decoded reply and the run's terminal, which may be absent.
struct StartedRun {
  StartRunReply reply;
  std::optional<UniqueFd> terminal;
};

// One argument of a daemon call, ready to send.
using XPCArgument = ipc::Value;
// The JSON of a request record; throws the envelope's encoding failure at once.
template <class T>
XPCArgument xpcRecord(const T& record) {
  return ipc::Data{XPCEnvelope::encode(record)};
}
inline XPCArgument xpcText(std::string text) { return ipc::Text{std::move(text)}; }
inline XPCArgument xpcNumber(std::int64_t n) { return n; }
inline XPCArgument xpcSecret(std::string bytes) { return ipc::Data{std::move(bytes)}; }
inline XPCArgument xpcJSONData(XPCData json) { return ipc::Data{std::move(json)}; }
// Copies of the caller's handles for sending: the caller keeps and closes its own.
XPCArgument xpcFiles(std::span<const int> fds);

class DaemonConnection;

// The remote object as a call's body sees it: sends one protocol method with its arguments.
// Arguments that do not fit the method's shape fail the call ("The daemon's interface is not
// the expected one.") without sending.
class DaemonProxy {
 public:
  using ReplyHandler = std::function<void(std::vector<ipc::Value>&&)>;
  void invoke(std::string_view selector, std::vector<XPCArgument> arguments, ReplyHandler onReply);

 private:
  friend class DaemonConnection;
  DaemonProxy(std::shared_ptr<DaemonConnection> owner, std::uint64_t key, std::function<void(NimbarError)> fail)
      : owner_(std::move(owner)), key_(key), fail_(std::move(fail)) {}
  std::shared_ptr<DaemonConnection> owner_;
  std::uint64_t key_;
  std::function<void(NimbarError)> fail_;
};

struct DaemonConnectionLimits {
  // How long a new connection waits for the daemon's welcome before it counts as refused.
  std::chrono::milliseconds welcomeLimit{30'000};
  // A daemon that takes none of our bytes for this long interrupts the connection.
  std::chrono::milliseconds sendStallLimit{30'000};
};

// The typed calls of the other protocol methods are DaemonCalls, which holds a connection.
class DaemonConnection : public std::enable_shared_from_this<DaemonConnection> {
 public:
  template <class T>
  using Body = std::function<void(DaemonProxy&, const std::shared_ptr<PendingCall<T>>&)>;
  using Limits = DaemonConnectionLimits;

  // A connection to the daemon's service name (its socket path) or a listener's endpoint. Nothing
  // is connected until the first call.
  static std::shared_ptr<DaemonConnection> create(std::string_view serviceName, PeerPolicy policy,
                                                  Limits limits = {});
  static std::shared_ptr<DaemonConnection> create(ListenerEndpoint endpoint, PeerPolicy policy,
                                                  Limits limits = {});
  ~DaemonConnection();
  DaemonConnection(const DaemonConnection&) = delete;
  DaemonConnection& operator=(const DaemonConnection&) = delete;

  // Closes for good: calls in flight and every later call fail with the first closing error.
  void close();

  asio::awaitable<DaemonInfo> hello();
  // The request is taken by value: the call reads it when first awaited, which may be after the
  // caller's own copy is gone.
  asio::awaitable<StartedRun> startRun(StartRunRequest request,
                                       std::function<void(const RunProgress&)> progress = {});
  asio::awaitable<UniqueFd> attachRun(std::string runId);

  // Any failure as the NimbarError a caller sees.
  static NimbarError map(const std::exception& error);

  // The road of every call: logs the outcome under the call name and hands the result on.
  template <class T>
  void call(std::string_view function, Body<T> body, std::function<void(XPCOutcome<T>)> done);
  template <class T>
  asio::awaitable<T> call(std::string_view function, Body<T> body);

  // A payload-and-error call of one protocol method, decoded as Reply.
  template <class Reply>
  asio::awaitable<Reply> send(std::string_view function, std::string_view selector, std::vector<XPCArgument> args);
  // A terminal-and-error call: the daemon's error wins; no handle and no error fails with
  // `noTerminalMessage`.
  asio::awaitable<UniqueFd> sendForTerminal(std::string_view function, std::string_view selector,
                                            std::vector<XPCArgument> args, std::string noTerminalMessage);

  // Progress sinks alive now (one per run start still waiting for its reply).
  std::size_t sinkCount() const;

  static constexpr std::string_view kInterruptedMessage =
      "The Nimbar daemon stopped while it was handling the request.";
  static constexpr std::string_view kInvalidatedMessage =
      "The connection to the Nimbar daemon is closed. The daemon is not running, or it refused this client.";
  static constexpr std::string_view kClosedByClientMessage =
      "The connection to the Nimbar daemon was closed by the client.";
  static constexpr std::string_view kWrongInterfaceMessage = "The daemon's interface is not the expected one.";

  // Use create(); public only for make_shared.
  struct Private {};
  DaemonConnection(Private, std::string socketPath, PeerPolicy policy, Limits limits);

 private:
  friend class DaemonProxy;
  struct Entry {
    std::function<void(NimbarError)> fail;
    DaemonProxy::ReplyHandler onReply;
    std::uint64_t generation = 0;  // the channel it was sent on; 0 before sending
  };

  template <class T>
  void sendCall(Body<T> body, std::function<void(XPCOutcome<T>)> done);
  template <class T>
  static asio::awaitable<T> await(std::function<void(std::function<void(XPCOutcome<T>)>)> start);

  std::uint64_t enter(std::function<void(NimbarError)> fail, std::optional<NimbarError>& closed);
  void remove(std::uint64_t key);
  void dispatch(std::uint64_t key, std::string_view selector, std::vector<XPCArgument> args,
                DaemonProxy::ReplyHandler onReply, const std::function<void(NimbarError)>& fail);
  struct Waiting;
  void startChannel(const std::shared_ptr<ipc::Channel>& channel, std::uint64_t generation);
  void sendWaiting(std::vector<Waiting> waiting, const std::shared_ptr<ipc::Channel>& channel);
  void welcomed(std::uint64_t generation);
  void received(std::uint64_t generation, ipc::Message&& message);
  void ended(std::uint64_t generation, const ipc::ChannelEnd& end);
  void markClosed(NimbarError error);
  std::uint64_t addSink(std::function<void(const RunProgress&)> handler);
  void removeSink(std::uint64_t id);
  static void logOutcome(std::string_view call, std::int64_t ms, const NimbarError* error);

  const std::string socketPath_;
  const PeerPolicy policy_;
  const Limits limits_;
  const std::shared_ptr<const XPCInterface> interface_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> pending_;
  std::optional<NimbarError> closedError_;
  std::map<std::uint64_t, std::function<void(const RunProgress&)>> sinks_;
  std::shared_ptr<ipc::Channel> channel_;
  std::uint64_t generation_ = 0;  // of channel_; 0 before the first
  bool welcomed_ = false;         // channel_ has its welcome
  bool connecting_ = false;       // channel_ has neither its welcome nor reported its end
  std::vector<Waiting> waiting_;  // calls for channel_ until its welcome
  std::uint64_t nextKey_ = 1;
};

// ---------------------------------------------------------------------------------------------

template <class T>
void DaemonConnection::sendCall(Body<T> body, std::function<void(XPCOutcome<T>)> done) {
  auto pc = std::make_shared<PendingCall<T>>(std::move(done));
  std::weak_ptr<PendingCall<T>> weakPc = pc;
  auto fail = [weakPc](NimbarError e) {
    if (auto p = weakPc.lock()) p->fail(std::move(e));
  };
  std::optional<NimbarError> closed;
  // The finish action is installed before the call is entered, so every finish removes it.
  auto keyHolder = std::make_shared<std::uint64_t>(0);
  std::weak_ptr<DaemonConnection> weakSelf = weak_from_this();
  pc->setOnFinish([weakSelf, keyHolder] {
    if (auto self = weakSelf.lock()) self->remove(*keyHolder);
  });
  // The table holds the failure action strongly: the pending call lives until it finishes.
  *keyHolder = enter([pc](NimbarError e) { pc->fail(std::move(e)); }, closed);
  if (closed) {
    pc->fail(std::move(*closed));
    return;
  }
  DaemonProxy proxy(shared_from_this(), *keyHolder, fail);
  body(proxy, pc);
}

template <class T>
void DaemonConnection::call(std::string_view function, Body<T> body, std::function<void(XPCOutcome<T>)> done) {
  std::string name = NimbarLog::callName(function);
  const auto start = ContinuousClock::now();
  sendCall<T>(std::move(body), [name = std::move(name), start, done = std::move(done)](XPCOutcome<T> outcome) {
    // The line is written before the caller sees the result.
    logOutcome(name, NimbarLog::milliseconds(start), std::get_if<NimbarError>(&outcome));
    done(std::move(outcome));
  });
}

template <class T>
asio::awaitable<T> DaemonConnection::await(std::function<void(std::function<void(XPCOutcome<T>)>)> start) {
  // Named locals only: g++ 12 may destroy temporaries of a co_await expression twice.
  auto initiation = [start](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
    start([shared, work, ex](XPCOutcome<T> outcome) {
      // Resume the caller on its own executor, never on the transport's reader thread.
      auto boxed = std::make_shared<XPCOutcome<T>>(std::move(outcome));
      asio::post(ex, [shared, work, boxed]() {
        if (auto* e = std::get_if<NimbarError>(boxed.get())) {
          (*shared)(std::make_exception_ptr(*e), std::nullopt);
        } else {
          (*shared)(nullptr, std::optional<T>(std::move(std::get<0>(*boxed))));
        }
        work->reset();
      });
    });
  };
  auto awaitable = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<T>)>(
      std::move(initiation), asio::use_awaitable);
  std::optional<T> result = co_await std::move(awaitable);
  co_return std::move(*result);
}

template <class T>
asio::awaitable<T> DaemonConnection::call(std::string_view function, Body<T> body) {
  // Held weakly: a waiting call must not keep its connection alive. The caller holds the
  // connection; if it lets go first, the destructor fails the call.
  std::weak_ptr<DaemonConnection> weakSelf = weak_from_this();
  std::string fn(function);
  return await<T>([weakSelf, fn, body = std::move(body)](std::function<void(XPCOutcome<T>)> done) mutable {
    if (auto self = weakSelf.lock()) {
      self->call<T>(fn, std::move(body), std::move(done));
    } else {
      done(XPCOutcome<T>(std::in_place_index<1>, NimbarError(NimbarError::Code::internal, std::string(kClosedByClientMessage))));
    }
  });
}

template <class Reply>
asio::awaitable<Reply> DaemonConnection::send(std::string_view function, std::string_view selector,
                                              std::vector<XPCArgument> args) {
  auto shared = std::make_shared<std::vector<XPCArgument>>(std::move(args));
  std::string sel(selector);
  return call<Reply>(function, [shared, sel](DaemonProxy& proxy, const std::shared_ptr<PendingCall<Reply>>& pc) {
    proxy.invoke(sel, std::move(*shared), [pc](std::vector<ipc::Value>&& values) {
      pc->finish(takeReplyData(values, 0), takeReplyData(values, 1));
    });
  });
}

}  // namespace nimbar
