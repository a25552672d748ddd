// Messages of the daemon transport: what a frame means.
//
// A call carries an id and a method name; its reply carries the same id; a one-way message carries
// the id of the receiving object (a progress sink) and a method name; the welcome opens a
// connection. Arguments and reply values are a list of typed values. The head (JSON) says the
// kind of each value and, for bytes, their length; the bytes themselves follow raw in the blob,
// so data and secrets never pass through JSON text, and descriptors ride as SCM_RIGHTS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/io/unique_fd.h"
#include "kit/ipc/frame.h"

namespace nimbar::ipc {

struct Absent {
  bool operator==(const Absent&) const = default;
};
struct Text {
  std::string value;
  bool operator==(const Text&) const = default;
};
struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};
// One open file handle.
struct FileHandle {
  UniqueFd fd;
};
// An ordered array of open file handles.
struct FileHandles {
  std::vector<UniqueFd> fds;
};
// An object of the sender that the receiver may send one-way messages to.
struct SinkRef {
  std::uint64_t id = 0;
  bool operator==(const SinkRef&) const = default;
};

using Value = std::variant<Absent, Text, std::int64_t, Data, FileHandle, FileHandles, SinkRef>;

enum class ValueKind : std::uint8_t { absent, text, integer, data, fileHandle, fileHandles, sink };
ValueKind kindOf(const Value& v);
std::string_view valueKindText(ValueKind kind);

struct Message {
  FrameKind kind = FrameKind::call;
  std::uint64_t id = 0;   // call id (call, reply) or sink id (one-way)
  std::string name;       // method name (call, one-way)
  std::vector<Value> args;
};

// A message laid out for sending: the frame prefix and head in one piece, then the byte values in
// order (views into the message, which must outlive this), then the descriptors to pass (the
// message still owns them).
struct OutgoingFrame {
  std::string prefixAndHead;
  std::vector<std::string_view> blobs;
  std::vector<int> fds;
  std::size_t size() const;
};

// Throws IpcError(protocol) when the message is too large or carries too many descriptors.
OutgoingFrame encodeMessage(const Message& m);
// Takes a received frame apart; the message owns the frame's descriptors. Throws
// IpcError(protocol) for a head that does not describe the frame exactly (a malformed head,
// lengths or descriptor counts that do not add up, a bad kind).
Message decodeMessage(Frame frame);

// A copy of `fd` for sending, owned by the message, so the caller keeps its own handle.
UniqueFd duplicateForSending(int fd);

}  // namespace nimbar::ipc
