#include "platform/qemu/qmp_client.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "kit/async/latch.h"

namespace nimbar::platform {

namespace {

struct Answer {
  bool ok = false;
  bool lost = false;
  std::string text;  // the return value's JSON, the error's desc, or why the connection ended
};

using AnswerLatch = async::Latch<Answer>;

}  // namespace

struct QmpClient::State {
  State(asio::any_io_executor executor, UniqueFd fd, EventHandler event, ClosedHandler closed, std::size_t limit)
      : rawFd(fd.get()), stream(executor, fd.release()), onEvent(std::move(event)), onClosed(std::move(closed)),
        reader(limit) {}

  const int rawFd;
  asio::posix::stream_descriptor stream;  // closed when the last holder (reading or a command) goes
  EventHandler onEvent;
  ClosedHandler onClosed;
  QmpLineReader reader;  // the read loop's alone

  std::mutex lock;  // guards what follows; never held while calling out
  bool ended = false;
  std::string endReason;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::shared_ptr<AnswerLatch>> waiting;
  std::shared_ptr<AnswerLatch> greeting = AnswerLatch::make();

  // Marks the connection ended and fails every waiter; the first reason stays.
  void end(const std::string& reason) {
    std::map<std::uint64_t, std::shared_ptr<AnswerLatch>> failed;
    std::shared_ptr<AnswerLatch> greeted;
    std::string why;
    {
      std::lock_guard hold(lock);
      if (!ended) {
        ended = true;
        endReason = reason;
      }
      why = endReason;
      failed.swap(waiting);
      greeted = greeting;
    }
    const Answer lost{false, true, why};
    greeted->set(lost);
    for (auto& [id, latch] : failed) latch->set(lost);
  }

  void deliver(const QmpMessage& message) {
    if (message.kind == QmpMessage::Kind::greeting) {
      greeting->set(Answer{true, false, {}});
      return;
    }
    if (message.kind == QmpMessage::Kind::event) {
      if (onEvent) onEvent(message);
      return;
    }
    if (!message.id) return;  // an answer to nothing we sent
    std::shared_ptr<AnswerLatch> latch;
    {
      std::lock_guard hold(lock);
      const auto it = waiting.find(*message.id);
      if (it == waiting.end()) return;
      latch = std::move(it->second);
      waiting.erase(it);
    }
    if (message.kind == QmpMessage::Kind::ret) {
      latch->set(Answer{true, false, message.returnJSON});
    } else {
      latch->set(Answer{false, false, message.errorText.empty() ? message.errorClass : message.errorText});
    }
  }
};

namespace {

asio::awaitable<void> readLoop(std::shared_ptr<QmpClient::State> state) {
  std::array<char, 65536> buffer{};
  std::string reason = "QEMU closed its QMP connection";
  try {
    for (;;) {
      const std::size_t n = co_await state->stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      state->reader.feed(std::string_view(buffer.data(), n));
      while (auto message = state->reader.next()) state->deliver(*message);
    }
  } catch (const QmpProtocolError& e) {
    reason = e.what();
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::eof) reason = std::string("the QMP connection failed: ") + e.code().message();
  }
  ::shutdown(state->rawFd, SHUT_RDWR);
  state->end(reason);
  if (state->onClosed) state->onClosed(reason);
}

Answer answerOf(std::optional<Answer> got) { return got ? std::move(*got) : Answer{false, true, "no answer"}; }

}  // namespace

QmpClient::QmpClient(asio::any_io_executor executor, UniqueFd socket, EventHandler onEvent, ClosedHandler onClosed,
                     std::size_t maxLineBytes)
    : state_(std::make_shared<State>(executor, std::move(socket), std::move(onEvent), std::move(onClosed),
                                     maxLineBytes)) {
  asio::co_spawn(executor, readLoop(state_), asio::detached);
}

QmpClient::~QmpClient() { close(); }

void QmpClient::close() {
  {
    std::lock_guard hold(state_->lock);
    if (state_->ended) return;
  }
  // Wakes the read loop with an end of stream; it fails the waiters and ends.
  ::shutdown(state_->rawFd, SHUT_RDWR);
  state_->end("the QMP connection was closed");
}

asio::awaitable<void> QmpClient::handshake() {
  const auto state = state_;
  const Answer greeted = answerOf(co_await state->greeting->wait());
  if (!greeted.ok) throw QmpError(greeted.text, greeted.lost);
  co_await execute("qmp_capabilities");
}

asio::awaitable<std::string> QmpClient::execute(std::string command, std::string argumentsJSON) {
  const auto state = state_;
  auto latch = AnswerLatch::make();
  {
    std::lock_guard hold(state->lock);
    if (state->ended) throw QmpError(state->endReason, true);
    const std::uint64_t id = state->nextID++;
    const std::string line = qmpCommandLine(command, id, argumentsJSON);
    // One whole send under the lock keeps commands from interleaving. A command is far smaller
    // than the socket's buffer; QEMU not reading it at all is a failure, not a wait.
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::send(state->rawFd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw QmpError(std::string("the QMP command could not be sent: ") + std::strerror(errno), true);
      sent += static_cast<std::size_t>(n);
    }
    state->waiting.emplace(id, latch);
  }
  const Answer answer = answerOf(co_await latch->wait());
  if (!answer.ok) throw QmpError(answer.text, answer.lost);
  co_return answer.text;
}

}  // namespace nimbar::platform
