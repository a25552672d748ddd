// Frames of the daemon transport on a Unix stream socket.
//
//   u32 big-endian  length of everything after this field (at most kMaxFrameBytes)
//   u8              kind (call, reply, one-way, welcome)
//   u8              number of descriptors that travel with the frame (at most kMaxFrameFds)
//   u32 big-endian  head length
//   head            JSON: ids, names and the shape of the arguments
//   blob            the raw bytes of the arguments, one after another
//
// Descriptors travel as SCM_RIGHTS on the frame's first bytes; the declared count lets the
// reader tie them to their frame and refuse a peer that sends more or fewer than it says.
//
// A declared length is a claim, not a promise: the decoder's buffers grow with the bytes that
// actually arrive (never past the declared size), so a peer that declares 64 MiB and sends little
// costs little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/io/unique_fd.h"

namespace nimbar::ipc {

enum class FrameKind : std::uint8_t { call = 1, reply = 2, oneWay = 3, welcome = 4 };

inline constexpr std::uint32_t kMaxFrameBytes = 64u * 1024u * 1024u;
// The kernel passes at most 253 descriptors in one message; we keep a margin.
inline constexpr std::size_t kMaxFrameFds = 250;
// Bytes of the fixed part before the head: length, kind, descriptor count, head length.
inline constexpr std::size_t kFramePrefixBytes = 4 + 1 + 1 + 4;
// A head names ids, a method and the kinds and lengths of a few arguments: a few hundred bytes.
// The bound keeps a hostile head from costing many times its size once parsed.
inline constexpr std::size_t kMaxHeadBytes = 64u * 1024u;

struct Frame {
  FrameKind kind = FrameKind::call;
  std::string head;
  std::string blob;
  std::vector<UniqueFd> fds;
};

// The fixed prefix of a frame with the given parts. Throws IpcError(protocol) when the frame would
// exceed kMaxFrameBytes, its head kMaxHeadBytes, or it would carry more than kMaxFrameFds
// descriptors.
std::string encodeFramePrefix(FrameKind kind, std::size_t fdCount, std::size_t headBytes,
                              std::size_t blobBytes);

// Cuts a received byte stream into frames and ties the received descriptors to them. Every
// descriptor handed in is owned here until a frame takes it; a decoder that fails or is dropped
// closes the rest. After a failure the decoder is unusable (the connection ends); frames completed
// before the fault are still handed out first.
class FrameDecoder {
 public:
  // Appends received bytes and, in order, the descriptors received with them. Bytes go straight
  // into the frame they belong to. Throws std::bad_alloc when a frame cannot be buffered.
  void feed(std::string_view bytes, std::vector<UniqueFd> fds = {});
  // The next complete frame, or none until more bytes arrive. Throws IpcError(protocol).
  std::optional<Frame> next();
  // Bytes received but not yet taken by a frame.
  std::size_t buffered() const noexcept;
  std::size_t pendingFds() const noexcept { return fds_.size(); }
  // The whole length (prefix included) that the frame now arriving declares; 0 while no frame is
  // under way or its prefix is incomplete.
  std::size_t declaredBytes() const noexcept { return underWay_ ? kFramePrefixBytes + headBytes_ + blobBytes_ : 0; }
  // Frames completed so far: tells a frame under way from the next one.
  std::uint64_t framesCompleted() const noexcept { return completed_; }

 private:
  void fail(std::string detail);
  bool startFrame();
  void completeFrame(bool bytesFollow);
  std::string prefix_;
  Frame building_;
  bool underWay_ = false;
  std::size_t fdCount_ = 0;
  std::size_t headBytes_ = 0;
  std::size_t blobBytes_ = 0;
  std::deque<Frame> ready_;
  std::size_t readyBytes_ = 0;
  std::deque<UniqueFd> fds_;
  std::uint64_t completed_ = 0;
  std::optional<std::string> failure_;
  bool failureReported_ = false;
};

}  // namespace nimbar::ipc
