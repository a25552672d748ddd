#include "daemon/nimbard/vm/console_capture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>

#include "kit/foundation/nimbar_error.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"
#include "kit/unicode/utf8.h"

namespace nimbar::daemon {

namespace {

[[noreturn]] void failWith(const std::string& what, int error) {
  throw NimbarError(NimbarError::Code::internal, "Nimbar could not " + what + ": " + std::strerror(error) + ".");
}

constexpr std::string_view kCapNote = "The console log reached its limit of 64 MiB; later lines are left out of it.";

}  // namespace

struct ConsoleCapture::State {
  State(asio::any_io_executor executor, UniqueFd read, UniqueFd write, UniqueFd log, Sink s, Clock c)
      : strand(asio::make_strand(executor)),
        stream(strand, read.release()),
        writeEnd(std::move(write)),
        logFd(std::move(log)),
        sink(std::move(s)),
        now(std::move(c)) {}

  // Everything below is the strand's alone.
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor stream;
  UniqueFd writeEnd;
  UniqueFd logFd;
  Sink sink;
  Clock now;
  std::string pending;
  std::uint64_t logBytes = 0;
  bool capped = false;
  bool finished = false;
  bool reading = true;  // the read loop runs
  std::vector<std::promise<void>> finishing;

  void writeLog(std::string_view text) {
    if (!logFd) return;
    while (!text.empty()) {
      const ssize_t n = ::write(logFd.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the rest of this line is lost; the sink still has it
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void emit(const ConsoleLine& line, bool toSink = true) {
    const std::string text = line.logText();
    if (!capped && logBytes + text.size() > maxLogBytes) {
      capped = true;
      writeLog(ConsoleLine{line.time, std::string(kCapNote), false}.logText());
    }
    if (!capped) {
      writeLog(text);
      logBytes += text.size();
    }
    if (toSink && sink) sink(line);
  }
  void emitPending(bool truncated) {
    if (!truncated && !pending.empty() && pending.back() == '\r') pending.pop_back();
    emit(ConsoleLine{now(), unicode::replacingInvalidUTF8(pending), truncated});
    pending.clear();
  }
  void take(std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '\n') {
        emitPending(false);
        continue;
      }
      pending.push_back(c);
      if (pending.size() >= maxConsoleLineBytes) emitPending(true);
    }
  }
  // Reads what the socket holds now, without waiting.
  void drainNow() {
    if (!stream.is_open()) return;
    std::array<char, 65536> buffer{};
    for (;;) {
      const ssize_t n = ::read(stream.native_handle(), buffer.data(), buffer.size());
      if (n > 0) {
        take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }
  void completeFinish() {
    drainNow();
    if (!pending.empty()) emitPending(false);
    std::error_code ignored;
    stream.close(ignored);
    logFd.reset();
    for (auto& done : finishing) done.set_value();
    finishing.clear();
  }
};

namespace {

asio::awaitable<void> readLoop(std::shared_ptr<ConsoleCapture::State> state) {
  std::array<char, 65536> buffer{};
  for (;;) {
    std::error_code error;
    std::size_t n = 0;
    try {
      n = co_await state->stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    } catch (const std::system_error& e) {
      error = e.code();
    }
    if (error) break;  // end of stream (every writer closed), or finish() cancelled the read
    state->take(std::string_view(buffer.data(), n));
    if (state->finished) break;
  }
  state->reading = false;
  if (state->finished) state->completeFinish();
}

}  // namespace

ConsoleCapture::ConsoleCapture(asio::any_io_executor executor, const std::filesystem::path& logFile, Sink sink,
                               Clock now) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) failWith("open the console pipe", errno);
  UniqueFd read(ends[0]);
  UniqueFd write(ends[1]);
  UniqueFd log(::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const int openError = errno;
  if (!log) failWith("open " + logFile.filename().string(), openError);
  writeFd_ = write.get();
  state_ = std::make_shared<State>(executor, std::move(read), std::move(write), std::move(log), std::move(sink),
                                   std::move(now));
  asio::co_spawn(state_->strand, readLoop(state_), asio::detached);
}

ConsoleCapture::~ConsoleCapture() {
  // Does not wait: the loop may no longer run. The strand finishes when it can; the descriptors
  // close with the state at the latest.
  asio::dispatch(state_->strand, [state = state_] {
    if (state->finished) return;
    state->finished = true;
    state->writeEnd.reset();
    std::error_code ignored;
    if (state->reading) {
      state->stream.cancel(ignored);
    } else {
      state->completeFinish();
    }
  });
}

namespace {

// Runs `work` on the capture's strand and waits for it.
template <class Work>
void onStrand(const std::shared_ptr<ConsoleCapture::State>& state, Work work) {
  std::promise<void> done;
  auto waited = done.get_future();
  asio::dispatch(state->strand, [state, &work, &done] {
    work(*state);
    done.set_value();
  });
  waited.wait();
}

}  // namespace

void ConsoleCapture::note(const std::string& text) {
  onStrand(state_, [&text](State& s) { s.emit(ConsoleLine{s.now(), text, false}, true); });
}

void ConsoleCapture::logOnly(const std::string& text) {
  onStrand(state_, [&text](State& s) {
    if (!s.finished) s.emit(ConsoleLine{s.now(), text, false}, false);
  });
}

void ConsoleCapture::finish() {
  std::future<void> finished;
  onStrand(state_, [&finished](State& s) {
    if (s.finished) return;
    s.finished = true;
    s.writeEnd.reset();
    std::promise<void> done;
    finished = done.get_future();
    s.finishing.push_back(std::move(done));
    if (s.reading) {
      // The read loop takes the rest and completes the finish, after its last read.
      std::error_code ignored;
      s.stream.cancel(ignored);
    } else {
      s.completeFinish();
    }
  });
  writeFd_ = -1;
  if (finished.valid()) finished.wait();
}

}  // namespace nimbar::daemon
