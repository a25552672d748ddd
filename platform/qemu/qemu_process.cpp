#include "platform/qemu/qemu_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "kit/async/latch.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::platform {

struct QemuProcess::State {
  State(asio::any_io_executor executor, ChildProcess started, UniqueFd stderrRead, const QemuProcessOptions& options)
      : child(std::move(started)),
        stderrStream(executor, stderrRead.release()),
        pidFile(options.pidFile),
        maxLines(options.stderrLines),
        maxLineBytes(options.stderrLineBytes) {}

  ~State() {
    // Collected by the watcher, or here at the latest (ChildProcess kills and collects).
    if (!pidFile.empty()) {
      std::error_code ignored;
      std::filesystem::remove(pidFile, ignored);
    }
  }

  ChildProcess child;
  asio::posix::stream_descriptor stderrStream;
  const std::filesystem::path pidFile;
  const std::size_t maxLines;
  const std::size_t maxLineBytes;
  std::shared_ptr<async::Latch<std::int32_t>> exit = async::Latch<std::int32_t>::make();

  mutable std::mutex lock;  // guards the ring
  std::deque<std::string> lines;
  std::string partial;

  void addBytes(std::string_view bytes) {
    std::lock_guard hold(lock);
    for (const char c : bytes) {
      if (c == '\n') {
        pushLocked();
        continue;
      }
      if (partial.size() < maxLineBytes) partial.push_back(c);
    }
  }
  void pushLocked() {
    if (!partial.empty() && partial.back() == '\r') partial.pop_back();
    lines.push_back(std::move(partial));
    partial.clear();
    while (lines.size() > maxLines) lines.pop_front();
  }
  void flushPartial() {
    std::lock_guard hold(lock);
    if (!partial.empty()) pushLocked();
  }
};

namespace {

asio::awaitable<void> drainStderr(std::shared_ptr<QemuProcess::State> state) {
  std::array<char, 4096> buffer{};
  try {
    for (;;) {
      const std::size_t n = co_await state->stderrStream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      state->addBytes(std::string_view(buffer.data(), n));
    }
  } catch (const std::system_error&) {
    // End of stream: every holder of the write end (QEMU) has gone.
  }
  state->flushPartial();
}

// Asio's reactor wakes a descriptor wait speculatively and edge-triggered, which a pidfd (it
// cannot be read) does not suit: one small thread per QEMU waits on it instead. It holds the
// state, so the child is collected here as soon as it ends; QEMU always ends, at the latest by
// the SIGKILL of the owner's drop.
void watchExit(std::shared_ptr<QemuProcess::State> state) {
  pollfd ended{state->child.pidfd(), POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  const std::int32_t code = state->child.wait();
  // Gone with QEMU, before anyone hears of the end.
  if (!state->pidFile.empty()) {
    std::error_code ignored;
    std::filesystem::remove(state->pidFile, ignored);
  }
  state->exit->set(code);
}

std::string readPipeError() { return std::string("could not make QEMU's standard error pipe"); }

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 3 (the state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QemuProcess::QemuProcess(asio::any_io_executor executor, QemuProcessOptions options) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), readPipeError());
  UniqueFd stderrRead(ends[0]);
  UniqueFd stderrWrite(ends[1]);

  SpawnRequest request;
  request.program = options.program.string();
  request.arguments.push_back(options.program.filename().string());
  request.arguments.insert(request.arguments.end(), options.arguments.begin(), options.arguments.end());
  request.descriptors = options.descriptors;
  request.descriptors.push_back({stderrWrite.get(), 2});
  request.killWithParent = true;
  ChildProcess child = spawnProcess(request);
  stderrWrite.reset();
  pid_ = child.pid();

  if (!options.pidFile.empty()) {
    const auto started = processStartTime(pid_);
    io::writeFileAtomically(options.pidFile,
                            std::to_string(pid_) + " " + (started ? std::to_string(*started) : std::string("0")) + "\n",
                            0600);
  }
  state_ = std::make_shared<State>(executor, std::move(child), std::move(stderrRead), options);
  asio::co_spawn(executor, drainStderr(state_), asio::detached);
  try {
    std::thread(watchExit, state_).detach();
  } catch (const std::system_error&) {
    state_->child.signal(SIGKILL);
    throw;
  }
}

QemuProcess::~QemuProcess() {
  if (state_) state_->child.signal(SIGKILL);
}

bool QemuProcess::signal(int signal) const { return state_->child.signal(signal); }

asio::awaitable<std::int32_t> QemuProcess::exited() const {
  const auto state = state_;
  co_return co_await state->exit->wait();
}

std::optional<std::int32_t> QemuProcess::exitCode() const { return state_->exit->value(); }

std::vector<std::string> QemuProcess::stderrLines() const {
  std::lock_guard hold(state_->lock);
  std::vector<std::string> out(state_->lines.begin(), state_->lines.end());
  if (!state_->partial.empty()) out.push_back(state_->partial);
  return out;
}

std::string QemuProcess::lastStderrLine() const {
  const auto lines = stderrLines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find_first_not_of(" \t") != std::string::npos) return *it;
  }
  return {};
}

}  // namespace nimbar::platform
