#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "guest/linux/cmd/nimbar-guest/program.h"

int main(int argc, char** argv) {
  // A peer that goes away must be an error of the write, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = nimbar::guest::cmd::run(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
