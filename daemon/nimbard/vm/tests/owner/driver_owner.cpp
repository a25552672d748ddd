// Test helper: a process that owns one started VM driver, so a test can kill it and see QEMU go
// with it. `driver_owner <qemu program> <folder>` makes the VM's files in the folder (disk,
// firmware stand-ins), starts the driver (pid file in the folder), writes "ready\n" and blocks
// reading standard input.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>

#include "daemon/nimbard/vm/linux_config.h"
#include "daemon/nimbard/vm/qemu_vm_driver.h"

namespace fs = std::filesystem;
using namespace nimbar;
using namespace nimbar::daemon;

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const fs::path folder = argv[2];
  try {
    std::ofstream(folder / "disk.raw") << std::string(4096, 'd');
    std::ofstream(folder / "code.fd") << "code";
    std::ofstream(folder / "vars.fd") << std::string(8192, 'v');
    int console[2];
    int network[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, console) != 0 ||
        ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, network) != 0)
      return 70;
    HostFacts facts;
    facts.qemuBinary = argv[1];
    facts.firmware = EFIFirmware{folder / "code.fd", folder / "vars.fd"};
    facts.limits = HostLimits::of(1, std::uint64_t{1} << 30);
    LinuxVMRequest request;
    request.cpuCount = 1;
    request.memorySize = std::uint64_t{256} << 20;
    request.rootDisk = folder / "disk.raw";
    request.efiVariableStore = folder / "efi.vars";
    request.consoleOutput = console[0];
    request.network = network[0];
    const auto made = LinuxConfig(facts).make(request);
    asio::io_context io;
    QemuDriverOptions options;
    options.runtimeFolder = folder;
    auto driver = QemuVMDriver::make(io.get_executor(), facts, made, [](const VMDriverStop&) {}, {}, options);
    auto started = asio::co_spawn(io, driver->start(), asio::use_future);
    while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(10));
    started.get();
    if (::write(1, "ready\n", 6) != 6) return 70;
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "driver_owner: %s\n", e.what());
    return 70;
  }
}
