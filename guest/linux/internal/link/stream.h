// What the guest's channel code reads and writes: a byte stream. Conn is the real one; tests of
// the layers above may use their own.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::link {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads what is there, at least one byte, waiting for it; 0 at the end of the stream.
  virtual result::Result<std::size_t> read(std::span<char> buffer) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails; a peer that takes nothing for `timeout` is a failure
  // (ErrWriteTimeout), and what was written of `bytes` before it stays written.
  virtual result::Status write(std::string_view bytes, task::Clock::duration timeout) = 0;
};

// A write that ran out of time: "write timeout".
const result::Error& ErrWriteTimeout();

// Reads exactly `buffer.size()` bytes. An end of stream before the first byte is
// ErrEndOfStream; after some bytes it is ErrUnexpectedEnd, and `got` tells how many came.
result::Status readFull(Reader& r, std::span<char> buffer, std::size_t* got = nullptr);
// The stream ended inside something that had begun: "unexpected end of stream".
const result::Error& ErrUnexpectedEnd();

}  // namespace nimbar::guest::link
