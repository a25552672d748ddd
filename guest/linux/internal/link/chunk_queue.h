// Bytes waiting for a local socket, kept as the chunks they arrived in: a frame's payload is
// queued without copying and a short send moves an offset rather than the bytes behind it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <string>

namespace nimbar::guest::link {

class ChunkQueue {
 public:
  bool empty() const noexcept { return chunks_.empty(); }
  std::size_t size() const noexcept { return size_; }
  void push(std::string bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    chunks_.push_back(std::move(bytes));
  }
  void clear() noexcept {
    chunks_.clear();
    offset_ = 0;
    size_ = 0;
  }
  // One send of as many queued chunks as one call takes; what send() returns (-1 with errno).
  ssize_t sendTo(int fd) {
    constexpr std::size_t kMaxPieces = 16;
    iovec iov[kMaxPieces];
    std::size_t pieces = 0;
    for (auto it = chunks_.begin(); it != chunks_.end() && pieces < kMaxPieces; ++it, ++pieces) {
      const std::size_t skip = pieces == 0 ? offset_ : 0;
      iov[pieces] = {const_cast<char*>(it->data()) + skip, it->size() - skip};
    }
    if (pieces == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = pieces;
    const auto n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n > 0) drop(static_cast<std::size_t>(n));
    return n;
  }

 private:
  void drop(std::size_t n) {
    size_ -= n;
    while (n > 0) {
      const std::size_t left = chunks_.front().size() - offset_;
      if (n < left) {
        offset_ += n;
        return;
      }
      n -= left;
      offset_ = 0;
      chunks_.pop_front();
    }
  }

  std::deque<std::string> chunks_;
  std::size_t offset_ = 0;  // bytes of the first chunk already sent
  std::size_t size_ = 0;
};

}  // namespace nimbar::guest::link
