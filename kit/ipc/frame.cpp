#include "kit/ipc/frame.h"

#include <algorithm>

#include "kit/ipc/ipc_error.h"

namespace nimbar::ipc {

namespace {

void putU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

std::uint32_t getU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

bool knownKind(std::uint8_t k) { return k >= 1 && k <= 4; }

// Up to this size a buffer is sized for its whole declared length at once, so an ordinary data
// argument is copied in once rather than through several reallocations.
constexpr std::size_t kWholeBufferBytes = 2u * 1024u * 1024u;

// Appends up to `want` bytes from the front of `bytes` to `to`, growing `to` with what arrives:
// geometrically, so a large frame costs a few reallocations, but never past its declared size.
void take(std::string& to, std::string_view& bytes, std::size_t want, std::size_t declared) {
  const std::size_t n = std::min(want, bytes.size());
  if (n == 0) return;
  const std::size_t need = to.size() + n;
  if (need > to.capacity()) {
    to.reserve(std::min(declared, std::max({need, to.capacity() * 2, kWholeBufferBytes})));
  }
  to.append(bytes.data(), n);
  bytes.remove_prefix(n);
}

}  // namespace

std::string encodeFramePrefix(FrameKind kind, std::size_t fdCount, std::size_t headBytes,
                              std::size_t blobBytes) {
  if (fdCount > kMaxFrameFds) {
    throw IpcError(IpcFault::protocol, "too many descriptors for one frame: " + std::to_string(fdCount));
  }
  std::size_t rest = 0;
  if (headBytes > kMaxHeadBytes) throw IpcError(IpcFault::protocol, "head larger than 64 KiB");
  if (__builtin_add_overflow(headBytes, blobBytes, &rest) ||
      __builtin_add_overflow(rest, kFramePrefixBytes - 4, &rest) || rest > kMaxFrameBytes) {
    throw IpcError(IpcFault::protocol, "frame larger than 64 MiB");
  }
  std::string out;
  out.reserve(kFramePrefixBytes);
  putU32(out, static_cast<std::uint32_t>(rest));
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(fdCount));
  putU32(out, static_cast<std::uint32_t>(headBytes));
  return out;
}

void FrameDecoder::fail(std::string detail) {
  if (failure_) return;
  failure_ = std::move(detail);
  fds_.clear();
  prefix_.clear();
  building_ = Frame{};
  underWay_ = false;
}

std::size_t FrameDecoder::buffered() const noexcept {
  std::size_t n = readyBytes_ + prefix_.size();
  if (underWay_) n += building_.head.size() + building_.blob.size();
  return n;
}

// The prefix is complete: check it and size the frame. False when the stream has failed.
bool FrameDecoder::startFrame() {
  const char* p = prefix_.data();
  const std::uint32_t rest = getU32(p);
  const auto kind = static_cast<std::uint8_t>(p[4]);
  const std::size_t fdCount = static_cast<unsigned char>(p[5]);
  const std::uint32_t headBytes = getU32(p + 6);
  if (rest > kMaxFrameBytes) fail("frame larger than 64 MiB");
  else if (rest < kFramePrefixBytes - 4) fail("frame shorter than its prefix");
  else if (!knownKind(kind)) fail("unknown frame kind " + std::to_string(kind));
  else if (fdCount > kMaxFrameFds) fail("too many descriptors declared");
  else if (headBytes > rest - (kFramePrefixBytes - 4)) fail("head longer than its frame");
  else if (headBytes > kMaxHeadBytes) fail("head larger than 64 KiB");
  if (failure_) return false;
  building_.kind = static_cast<FrameKind>(kind);
  fdCount_ = fdCount;
  headBytes_ = headBytes;
  blobBytes_ = rest - (kFramePrefixBytes - 4) - headBytes;
  underWay_ = true;
  return true;
}

void FrameDecoder::completeFrame(bool bytesFollow) {
  if (fds_.size() < fdCount_) {
    fail("fewer descriptors than declared");
    return;
  }
  // A descriptor arrives only with the first bytes of its frame: with no further bytes in this
  // piece, any beyond the count were sent with this frame, which is then refused whole.
  if (!bytesFollow && fds_.size() > fdCount_) {
    fail("more descriptors than declared");
    return;
  }
  building_.fds.reserve(fdCount_);
  for (std::size_t i = 0; i < fdCount_; ++i) {
    building_.fds.push_back(std::move(fds_.front()));
    fds_.pop_front();
  }
  readyBytes_ += kFramePrefixBytes + building_.head.size() + building_.blob.size();
  ready_.push_back(std::move(building_));
  building_ = Frame{};
  prefix_.clear();
  underWay_ = false;
  ++completed_;
}

void FrameDecoder::feed(std::string_view bytes, std::vector<UniqueFd> fds) {
  for (auto& fd : fds) fds_.push_back(std::move(fd));
  if (failure_) {
    fds_.clear();
    return;
  }
  if (bytes.empty() && !underWay_ && prefix_.empty() && !fds_.empty()) fail("descriptors without a frame");
  while (!bytes.empty() && !failure_) {
    if (!underWay_) {
      take(prefix_, bytes, kFramePrefixBytes - prefix_.size(), kFramePrefixBytes);
      if (prefix_.size() < kFramePrefixBytes) break;
      if (!startFrame()) break;
    }
    take(building_.head, bytes, headBytes_ - building_.head.size(), headBytes_);
    take(building_.blob, bytes, blobBytes_ - building_.blob.size(), blobBytes_);
    if (building_.head.size() == headBytes_ && building_.blob.size() == blobBytes_) completeFrame(!bytes.empty());
  }
  if (failure_) return;
  // The piece ends inside a frame: the descriptors waiting all came with it, and may not be more
  // than it declares (its count is known once length, kind and count are in).
  std::size_t declaredFds = kMaxFrameFds;
  if (underWay_) {
    declaredFds = fdCount_;
  } else if (prefix_.size() >= 6) {
    declaredFds = static_cast<unsigned char>(prefix_[5]);
  }
  if ((underWay_ || !prefix_.empty()) && fds_.size() > declaredFds) fail("more descriptors than declared");
}

std::optional<Frame> FrameDecoder::next() {
  if (!ready_.empty()) {
    Frame f = std::move(ready_.front());
    ready_.pop_front();
    readyBytes_ -= kFramePrefixBytes + f.head.size() + f.blob.size();
    return f;
  }
  if (failure_) {
    if (failureReported_) throw IpcError(IpcFault::protocol, "stream already failed");
    failureReported_ = true;
    throw IpcError(IpcFault::protocol, *failure_);
  }
  return std::nullopt;
}

}  // namespace nimbar::ipc
