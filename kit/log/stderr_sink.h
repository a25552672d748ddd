// Standard-error back end: one line per record, written with a single write() so lines of
// concurrent threads never mix. Control characters and invalid UTF-8 are escaped, so a message
// can never forge a second line.
#pragma once

#include <chrono>
#include <string>

#include "kit/log/logger.h"

namespace nimbar::log {

// "2026-12-17T19:32:04.123Z default com.ulmora.nimbar/api: message key=value key2="a b""
std::string formatLine(const Record& record, std::chrono::system_clock::time_point at);

class StderrSink : public Sink {
 public:
  explicit StderrSink(int fd = 2) noexcept : fd_(fd) {}
  void write(const Record& record) noexcept override;

 private:
  int fd_;
};

// Writes all of `line` to `fd`, retrying on EINTR and short writes; false when the write failed.
bool writeWhole(int fd, std::string_view line) noexcept;

}  // namespace nimbar::log
