// A QMP client on one connected stream socket (the daemon's end of a socketpair whose other end
// QEMU holds). It reads on an Asio executor (the VM driver's strand): the greeting, the answers
// to its commands (matched by id, in any order) and the events, which go to one handler in the
// order QEMU sent them. Commands may be sent from any thread or coroutine.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "kit/io/unique_fd.h"
#include "platform/qemu/qmp_message.h"

namespace nimbar::platform {

// A command QEMU answered with an error (`what()` is its "desc"), or the connection ended first
// (`connectionLost()`; `what()` says why).
class QmpError : public std::runtime_error {
 public:
  QmpError(const std::string& text, bool lost) : std::runtime_error(text), lost_(lost) {}
  bool connectionLost() const noexcept { return lost_; }

 private:
  bool lost_;
};

class QmpClient {
 public:
  using EventHandler = std::function<void(const QmpMessage&)>;
  using ClosedHandler = std::function<void(const std::string& reason)>;

  // Starts reading at once; the handlers run on `executor`. `onClosed` runs once, when the
  // connection ended (QEMU closed it, a protocol error, or close()).
  QmpClient(asio::any_io_executor executor, UniqueFd socket, EventHandler onEvent, ClosedHandler onClosed,
            std::size_t maxLineBytes = QmpLineReader::defaultMaxLineBytes);
  // Closes the connection; reading ends on its own afterwards.
  ~QmpClient();
  QmpClient(const QmpClient&) = delete;
  QmpClient& operator=(const QmpClient&) = delete;

  // Waits for the greeting, then negotiates the capabilities. Throws QmpError.
  asio::awaitable<void> handshake();
  // Sends the command and waits for its answer; returns the "return" value as JSON text. Throws
  // QmpError. `argumentsJSON` is an object's JSON text or empty.
  asio::awaitable<std::string> execute(std::string command, std::string argumentsJSON = {});
  // Ends the connection from any thread: waiting commands fail as lost.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nimbar::platform
