#include "kit/xpc/nimbar_daemon_protocol.h"

#include "kit/ipc/channel.h"
#include "kit/ipc/ipc_error.h"

namespace nimbar {


namespace {

ipc::Value dataOrAbsent(std::optional<XPCData> d) {
  if (!d) return ipc::Absent{};
  return ipc::Data{std::move(*d)};
}

ipc::Value fileOrAbsent(std::optional<UniqueFd> fd) {
  if (!fd || !fd->valid()) return ipc::Absent{};
  return ipc::FileHandle{std::move(*fd)};
}

}  // namespace

Secret XPCArguments::takeSecret(std::size_t i) {
  XPCData& bytes = std::get<ipc::Data>(values_.at(i)).bytes;
  Secret secret{std::string_view(bytes)};
  wipeMemory(bytes.data(), bytes.size());
  bytes.clear();
  return secret;
}

XPCReply::XPCReply(std::weak_ptr<ipc::Channel> channel, std::uint64_t callId, const XPCMethod& method)
    : channel_(std::move(channel)), callId_(callId), method_(&method) {}

XPCReply::XPCReply(XPCReply&& other) noexcept
    : channel_(std::move(other.channel_)), callId_(other.callId_), method_(other.method_), answered_(other.answered_) {
  other.answered_ = true;
}

XPCReply::~XPCReply() {
  if (answered_) return;
  try {
    const auto v = XPCEnvelope::errorReply(unansweredError());
    std::vector<ipc::Value> values;
    for (std::size_t i = 0; i + 1 < method_->replyCount(); ++i) values.emplace_back(ipc::Absent{});
    values.push_back(dataOrAbsent(v.error));
    send(std::move(values));
  } catch (...) {
    // A destructor must not throw; the connection is gone or broken, and its end tells the caller.
  }
}

NimbarError XPCReply::unansweredError() {
  return NimbarError(NimbarError::Code::internal, "The daemon did not answer the request.");
}

void XPCReply::payloadError(std::optional<XPCData> payload, std::optional<XPCData> error) {
  if (answered_ || method_->reply != XPCReplyKind::payloadError) return;
  std::vector<ipc::Value> values;
  values.push_back(dataOrAbsent(std::move(payload)));
  values.push_back(dataOrAbsent(std::move(error)));
  send(std::move(values));
}

void XPCReply::terminalError(std::optional<UniqueFd> terminal, std::optional<XPCData> error) {
  if (answered_ || method_->reply != XPCReplyKind::terminalError) return;
  std::vector<ipc::Value> values;
  values.push_back(fileOrAbsent(std::move(terminal)));
  values.push_back(dataOrAbsent(std::move(error)));
  send(std::move(values));
}

void XPCReply::payloadTerminalError(std::optional<XPCData> payload, std::optional<UniqueFd> terminal,
                                    std::optional<XPCData> error) {
  if (answered_ || method_->reply != XPCReplyKind::payloadTerminalError) return;
  std::vector<ipc::Value> values;
  values.push_back(dataOrAbsent(std::move(payload)));
  values.push_back(fileOrAbsent(std::move(terminal)));
  values.push_back(dataOrAbsent(std::move(error)));
  send(std::move(values));
}

void XPCReply::send(std::vector<ipc::Value> values) {
  answered_ = true;
  auto channel = channel_.lock();
  if (!channel) return;  // the connection has ended: nobody waits for this answer
  ipc::Message m;
  m.kind = ipc::FrameKind::reply;
  m.id = callId_;
  m.args = std::move(values);
  try {
    channel->send(m);
  } catch (const ipc::IpcError& e) {
    if (e.fault() != ipc::IpcFault::protocol) return;  // the peer went away; its end fails the call
    // The answer does not fit in a frame: the caller gets an error instead of waiting forever.
    const auto v = XPCEnvelope::errorReply(XPCEnvelope::encodeFailure(e.detail()));
    m.args.clear();
    for (std::size_t i = 0; i + 1 < method_->replyCount(); ++i) m.args.emplace_back(ipc::Absent{});
    m.args.push_back(dataOrAbsent(v.error));
    try {
      channel->send(m);
    } catch (const ipc::IpcError&) {
      // Nothing more can be said on a broken connection.
    }
  }
}

}  // namespace nimbar
