#include "kit/ipc/frame.h"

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

}  // namespace

std::string encodeFramePrefix(FrameKind kind, std::size_t fdCount, std::size_t headBytes,
                              std::size_t blobBytes) {
  if (fdCount > kMaxFrameFds) {
    throw IpcError(IpcFault::protocol, "too many descriptors for one frame: " + std::to_string(fdCount));
  }
  std::size_t rest = 0;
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
  failed_ = true;
  fds_.clear();
  buffer_.clear();
  start_ = 0;
  throw IpcError(IpcFault::protocol, std::move(detail));
}

void FrameDecoder::feed(std::string_view bytes, std::vector<UniqueFd> fds) {
  for (auto& fd : fds) fds_.push_back(std::move(fd));
  if (failed_) {
    fds_.clear();
    return;
  }
  // Drop what earlier frames consumed before growing the buffer.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= (1u << 16))) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Frame> FrameDecoder::next() {
  if (failed_) throw IpcError(IpcFault::protocol, "stream already failed");
  const std::size_t have = buffer_.size() - start_;
  const char* p = buffer_.data() + start_;
  std::optional<std::size_t> declaredFds;
  if (have >= 6) {
    // The descriptor count is known once length, kind and count are in.
    declaredFds = static_cast<unsigned char>(p[5]);
  }
  if (have < kFramePrefixBytes) {
    // A descriptor arrives only with the first bytes of its frame, so without a frame under way
    // none may be waiting, and never more than the partial frame declares.
    if (have == 0 && !fds_.empty()) fail("descriptors without a frame");
    if (fds_.size() > declaredFds.value_or(kMaxFrameFds)) fail("more descriptors than declared");
    return std::nullopt;
  }
  const std::uint32_t rest = getU32(p);
  const auto kind = static_cast<std::uint8_t>(p[4]);
  const std::size_t fdCount = static_cast<unsigned char>(p[5]);
  const std::uint32_t headBytes = getU32(p + 6);
  if (rest > kMaxFrameBytes) fail("frame larger than 64 MiB");
  if (rest < kFramePrefixBytes - 4) fail("frame shorter than its prefix");
  if (!knownKind(kind)) fail("unknown frame kind " + std::to_string(kind));
  if (fdCount > kMaxFrameFds) fail("too many descriptors declared");
  if (headBytes > rest - (kFramePrefixBytes - 4)) fail("head longer than its frame");
  if (fds_.size() > fdCount && have < std::size_t{rest} + 4) fail("more descriptors than declared");
  const std::size_t total = std::size_t{rest} + 4;
  if (have < total) {
    if (buffer_.capacity() < start_ + total) buffer_.reserve(start_ + total);
    return std::nullopt;
  }
  if (fds_.size() < fdCount) fail("fewer descriptors than declared");

  Frame f;
  f.kind = static_cast<FrameKind>(kind);
  f.head.assign(p + kFramePrefixBytes, headBytes);
  f.blob.assign(p + kFramePrefixBytes + headBytes, total - kFramePrefixBytes - headBytes);
  f.fds.reserve(fdCount);
  for (std::size_t i = 0; i < fdCount; ++i) {
    f.fds.push_back(std::move(fds_.front()));
    fds_.pop_front();
  }
  start_ += total;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    if (!fds_.empty()) fail("more descriptors than declared");
  }
  return f;
}

}  // namespace nimbar::ipc
