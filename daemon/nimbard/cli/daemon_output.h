// The writer of the daemon's standard output and standard error. Each line is one write of one
// buffer, put on the descriptor before the call returns, from whichever thread calls; write
// errors are dropped, so printing never fails towards its caller.
#pragma once

#include <functional>
#include <string_view>

namespace nimbar::daemon {

class DaemonOutput {
 public:
  using Writer = std::function<void(std::string_view bytes)>;

  DaemonOutput(Writer writeOutput, Writer writeError)
      : writeOutput_(std::move(writeOutput)), writeError_(std::move(writeError)) {}

  // Descriptors 1 and 2, each buffer written whole (EINTR repeated, any other error ends it).
  static DaemonOutput live();

  // The text and one line feed, as one buffer, also when the text ends with a line feed already.
  void print(std::string_view text) const;
  void printError(std::string_view text) const;

  // Raw bytes, unchanged (a followed build log).
  void writeOutput(std::string_view bytes) const { writeOutput_(bytes); }
  void writeError(std::string_view bytes) const { writeError_(bytes); }

 private:
  Writer writeOutput_;
  Writer writeError_;
};

// Writes all of `bytes` to `fd`; stops silently at the first error other than EINTR.
void writeWhole(int fd, std::string_view bytes) noexcept;

}  // namespace nimbar::daemon
