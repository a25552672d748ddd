// The process entry of nimbard: one foreground runner over the live environment and services,
// run on one coroutine whose cancellation slot SIGINT, SIGTERM and SIGHUP trigger; the process
// exits with the runner's status.
#include <csignal>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "daemon/nimbard/cli/daemon_environment.h"
#include "daemon/nimbard/cli/daemon_exit.h"
#include "daemon/nimbard/foreground/live_foreground_services.h"
#include "daemon/nimbard/lifecycle/foreground_runner.h"

int main(int argc, char** argv) {
  using namespace nimbar::daemon;
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ForegroundRunner runner(DaemonEnvironment::live(), &LiveForegroundServices::make);

  asio::io_context io;
  asio::cancellation_signal cancel;
  asio::signal_set stops(io, SIGINT, SIGTERM, SIGHUP);
  stops.async_wait([&](const std::error_code& error, int) {
    if (!error) cancel.emit(asio::cancellation_type::terminal);
  });

  std::int32_t status = DaemonExit::failure;
  asio::co_spawn(io, runner.run(std::move(words)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, std::int32_t result) {
                   // The runner turns every error into a status; an escaped one is a failure.
                   status = failure ? DaemonExit::failure : result;
                   stops.cancel();
                 }));
  io.run();
  return status;
}
