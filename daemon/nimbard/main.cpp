// The process entry of nimbard: the stop signals are blocked before any thread exists and taken
// by one signal thread; one foreground runner over the live environments runs the command line
// as one coroutine on the main thread, and the first SIGINT, SIGTERM or SIGHUP cancels it. The
// process exits with the command's status.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "daemon/nimbard/cli/daemon_environment.h"
#include "daemon/nimbard/cli/daemon_exit.h"
#include "daemon/nimbard/foreground/live_foreground_services.h"
#include "daemon/nimbard/lifecycle/foreground_runner.h"
#include "platform/signals/stop_signals.h"

int main(int argc, char** argv) {
  using namespace nimbar::daemon;
  using nimbar::platform::LiveSignals;
  // Blocked for the life of the process: a signal no handler takes is dropped, never fatal, and
  // the signal thread is the only one that receives them.
  LiveSignals::prepareProcess();
  LiveSignals& signals = LiveSignals::process();

  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  ForegroundRunner runner(DaemonEnvironment::live(), &LiveForegroundServices::make);
  runner.serveEnvironment = ServeEnvironment::live();

  asio::io_context io;
  asio::cancellation_signal cancel;
  // The signal thread only posts; the cancellation is emitted on the command's own thread.
  const auto key = signals.add({SIGINT, SIGTERM, SIGHUP}, [&io, &cancel](int) {
    asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  });

  std::int32_t status = DaemonExit::failure;
  asio::co_spawn(io, runner.run(std::move(words)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, std::int32_t result) {
                   // The runner turns every error into a status; an escaped one is a failure.
                   status = failure ? DaemonExit::failure : result;
                 }));
  io.run();
  signals.remove(key);
  std::cout.flush();
  std::fflush(nullptr);
  return status;
}
