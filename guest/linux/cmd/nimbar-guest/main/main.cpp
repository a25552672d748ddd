#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "guest/linux/cmd/nimbar-guest/program.h"
#include "guest/linux/internal/task/context.h"
#include "kit/io/unique_fd.h"

int main(int argc, char** argv) {
  // A peer that goes away must be an error of the write, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT stop serving: they are taken from a signalfd by one watcher thread, so
  // every thread started later inherits the blocked mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  nimbar::UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  nimbar::guest::task::Context stop;
  nimbar::guest::task::Context released;
  std::thread watcher([&] {
    pollfd p{signals.get(), POLLIN, 0};
    auto r = released.poll({&p, 1});
    if (r && *r > 0) stop.stop();
  });

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = nimbar::guest::cmd::run(stop, args, std::cout, std::cerr, nimbar::guest::cmd::processEnvironment());
  std::cout.flush();
  released.stop();
  watcher.join();
  return code;
}
