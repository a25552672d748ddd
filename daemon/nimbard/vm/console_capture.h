// A VM's console: QEMU writes the guest's virtio console into one end of a stream socketpair (its
// socket character device needs a connected socket) and the capture reads the other end on its
// own strand, cuts the bytes into lines, appends each with its UTC time stamp to the VM's
// console.log and hands it to the sink. The VM manager adds its own notes to the same log.
//
// The log is a new file (O_EXCL, never through a link), mode 0600, and stops growing at 64 MiB
// with one note line; the sink still gets every line. Both socket ends and the log are owned
// here: finish() (or the destruction) closes them, the read end only after its last read.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kit/run/epoch_time.h"

namespace nimbar::daemon {

class ConsoleCapture {
 public:
  using Sink = std::function<void(const ConsoleLine&)>;
  using Clock = std::function<EpochMicroseconds()>;

  static constexpr std::size_t maxConsoleLineBytes = 16384;
  static constexpr std::uint64_t maxLogBytes = std::uint64_t{64} << 20;

  // Throws NimbarError internal "Nimbar could not open the console pipe: <reason>." or "Nimbar
  // could not open <file name>: <reason>."; nothing stays open then.
  ConsoleCapture(asio::any_io_executor executor, const std::filesystem::path& logFile, Sink sink, Clock now);
  // Starts the finish when finish() was not called, without waiting for it.
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The VM's end, handed to QEMU as its console; -1 after finish().
  int writeFd() const noexcept { return writeFd_; }

  // Each waits until its line is written. Not from the sink (it runs on the capture's strand).
  void note(const std::string& text);     // to the log and the sink
  void logOnly(const std::string& text);  // to the log only; nothing after finish()
  // Takes what is still in the socket, ends the last line, closes everything. Once.
  void finish();

  struct State;

 private:
  std::shared_ptr<State> state_;
  int writeFd_ = -1;
};

}  // namespace nimbar::daemon
