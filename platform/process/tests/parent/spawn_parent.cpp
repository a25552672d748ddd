// Test helper: a parent that starts one child and waits to be killed. `spawn_parent die|keep
// program args...` starts the program (dying with this process for "die"), writes its pid and a
// newline to standard output, then blocks reading standard input. The tests kill it with SIGKILL.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "platform/process/spawn.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  nimbar::platform::SpawnRequest request;
  request.killWithParent = std::strcmp(argv[1], "die") == 0;
  request.program = argv[2];
  for (int i = 2; i < argc; ++i) request.arguments.emplace_back(argv[i]);
  try {
    auto child = nimbar::platform::spawnProcess(request);
    const std::string line = std::to_string(child.pid()) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 70;
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;  // the test let go of us: `child` is killed and collected
  } catch (const std::exception& e) {
    std::fprintf(stderr, "spawn_parent: %s\n", e.what());
    return 70;
  }
}
