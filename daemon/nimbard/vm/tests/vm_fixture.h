// A temporary VM folder with real files and sockets, and host facts that point at them.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/nimbard/vm/host_facts.h"
#include "daemon/nimbard/vm/linux_vm_request.h"
#include "kit/io/unique_fd.h"

namespace nimbar::daemon::testing {

namespace fs = std::filesystem;

inline int openDescriptorCount() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

class VMFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbar-vm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    write(dir_ / "disk.raw", std::string(4096, 'd'));
    write(dir_ / "seed.raw", "seed");
    write(dir_ / "firmware" / "OVMF_CODE_4M.fd", "code");
    write(dir_ / "firmware" / "OVMF_VARS_4M.fd", std::string(8192, 'v'));
    fs::create_directory(dir_ / "share");
    pair(console_, consolePeer_, SOCK_STREAM);
    pair(network_, networkPeer_, SOCK_DGRAM);
    pair(qmp_, qmpPeer_, SOCK_STREAM);
    pair(guestLink_, guestLinkPeer_, SOCK_STREAM);
    facts_.qemuBinary = "/bin/true";
    facts_.accelerator = Accelerator::tcg;
    facts_.firmware = EFIFirmware{dir_ / "firmware" / "OVMF_CODE_4M.fd", dir_ / "firmware" / "OVMF_VARS_4M.fd"};
    facts_.limits = HostLimits::of(4, std::uint64_t{8} << 30);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static void pair(UniqueFd& a, UniqueFd& b, int type) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }

  LinuxVMRequest request(LinuxVMRole role = LinuxVMRole::run) const {
    LinuxVMRequest r;
    r.role = role;
    r.cpuCount = 2;
    r.memorySize = std::uint64_t{2} << 30;
    r.rootDisk = dir_ / "disk.raw";
    r.efiVariableStore = dir_ / "efi.vars";
    if (role == LinuxVMRole::baseBuild) r.seedDisk = dir_ / "seed.raw";
    r.consoleOutput = console_.get();
    r.network = network_.get();
    return r;
  }

  fs::path dir_;
  HostFacts facts_;
  UniqueFd console_, consolePeer_, network_, networkPeer_, qmp_, qmpPeer_, guestLink_, guestLinkPeer_;
};

}  // namespace nimbar::daemon::testing
