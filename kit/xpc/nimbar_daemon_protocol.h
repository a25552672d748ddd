// What the daemon exports on every accepted connection, and the values a call brings with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/access/secret.h"
#include "kit/io/unique_fd.h"
#include "kit/xpc/xpc_envelope.h"
#include "kit/xpc/xpc_interface.h"
#include "kit/ipc/message.h"

namespace nimbar {

namespace ipc {
class Channel;
}

// The callback interface of a run start: the daemon calls runProgress with the JSON of a
// RunProgress; nothing comes back.
class NimbarRunProgressSink {
 public:
  virtual ~NimbarRunProgressSink() = default;
  virtual void runProgress(const XPCData& data) = 0;
};

// An exported object that wants to know when its connection ends. It may be told more than once.
class ConnectionLifecycleObserver {
 public:
  virtual ~ConnectionLifecycleObserver() = default;
  virtual void connectionEnded() = 0;
};

// The arguments of one incoming call, already checked against the method's shape.
class XPCArguments {
 public:
  XPCArguments(std::vector<ipc::Value> values, std::shared_ptr<NimbarRunProgressSink> progress)
      : values_(std::move(values)), progress_(std::move(progress)) {}

  std::size_t size() const { return values_.size(); }
  const std::string& text(std::size_t i) const { return std::get<ipc::Text>(values_.at(i)).value; }
  const XPCData& data(std::size_t i) const { return std::get<ipc::Data>(values_.at(i)).bytes; }
  std::int64_t wholeNumber(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
  // The handles of a file-handle array argument; the callee owns them from here.
  std::vector<UniqueFd> takeFiles(std::size_t i) {
    return std::move(std::get<ipc::FileHandles>(values_.at(i)).fds);
  }
  // A secret argument, handed out once and only as a Secret; the arguments' own copy of its
  // bytes is wiped, so no second copy stays behind.
  Secret takeSecret(std::size_t i);
  // The caller's progress object (startRun only): calls on it travel back one-way.
  const std::shared_ptr<NimbarRunProgressSink>& progress() const { return progress_; }

 private:
  std::vector<ipc::Value> values_;
  std::shared_ptr<NimbarRunProgressSink> progress_;
};

// The reply block of one incoming call. It is answered exactly once: the first answer is sent,
// later ones are ignored, and a reply dropped unanswered sends an `internal` error, so the
// caller never waits for an answer that cannot come. Answers of another shape than the method's
// are refused the same way. Safe to answer from any thread.
class XPCReply {
 public:
  XPCReply(std::weak_ptr<ipc::Channel> channel, std::uint64_t callId, const XPCMethod& method);
  XPCReply(XPCReply&& other) noexcept;
  XPCReply& operator=(XPCReply&&) = delete;
  XPCReply(const XPCReply&) = delete;
  ~XPCReply();

  void payloadError(std::optional<XPCData> payload, std::optional<XPCData> error);
  void values(const XPCReplyValues& v) { payloadError(v.payload, v.error); }
  void terminalError(std::optional<UniqueFd> terminal, std::optional<XPCData> error);
  void payloadTerminalError(std::optional<XPCData> payload, std::optional<UniqueFd> terminal,
                            std::optional<XPCData> error);

  const XPCMethod& method() const { return *method_; }
  bool answered() const { return answered_; }

  // The error sent for a reply dropped unanswered.
  static NimbarError unansweredError();

 private:
  void send(std::vector<ipc::Value> values);
  std::weak_ptr<ipc::Channel> channel_;
  std::uint64_t callId_;
  const XPCMethod* method_;
  bool answered_ = false;
};

// The daemon's side of the interface: one object per accepted connection. `receive` runs on the
// connection's delivery thread; it may answer at once or keep the reply and answer later from
// any thread, in any order relative to other calls.
class NimbarDaemonProtocol {
 public:
  virtual ~NimbarDaemonProtocol() = default;
  virtual void receive(const XPCMethod& method, XPCArguments arguments, XPCReply reply) = 0;
};

}  // namespace nimbar
