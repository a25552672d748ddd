#include "daemon/nimbard/vm/qemu_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "daemon/nimbard/vm/linux_config.h"
#include "daemon/nimbard/vm/tests/vm_fixture.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using testing::VMFolder;

std::string joined(const QemuLaunch& launch) {
  std::string out;
  for (const auto& a : launch.arguments) out += a + "\n";
  return out;
}

bool has(const QemuLaunch& launch, std::initializer_list<std::string> run) {
  const std::vector<std::string> want(run);
  return std::search(launch.arguments.begin(), launch.arguments.end(), want.begin(), want.end()) !=
         launch.arguments.end();
}

int countOf(const QemuLaunch& launch, const std::string& piece) {
  int n = 0;
  for (const auto& a : launch.arguments)
    for (auto at = a.find(piece); at != std::string::npos; at = a.find(piece, at + 1)) ++n;
  return n;
}

class QemuCommandLine : public VMFolder {
 protected:
  LinuxConfig config(const HostFacts& facts) const {
    return LinuxConfig(facts, {}, [](const VMConfiguration&, const HostFacts&) {});
  }
  QemuChannels channels(std::size_t shares = 0) const {
    QemuChannels c{qmp_.get(), guestLink_.get(), {}};
    for (std::size_t i = 0; i < shares; ++i) c.virtiofsSockets.push_back(qmpPeer_.get());
    return c;
  }
};

// Every role, with and without a share, under both accelerators and both share transports.
TEST_F(QemuCommandLine, ArgumentTable) {
  for (const auto role : allLinuxVMRoles)
    for (const bool share : {false, true})
      for (const auto accel : {Accelerator::kvm, Accelerator::tcg})
        for (const bool virtiofs : {false, true}) {
          if (share && !mayShare(role)) continue;
          SCOPED_TRACE(std::string(rawValue(role)) + (share ? " share" : "") + " " +
                       std::string(acceleratorName(accel)) + (virtiofs ? " virtiofs" : " 9p"));
          fs::remove(dir_ / "efi.vars");
          auto facts = facts_;
          facts.accelerator = accel;
          if (virtiofs) facts.virtiofsd = "/usr/libexec/virtiofsd";
          auto r = request(role);
          if (share) r.sharedFolder = dir_ / "share";
          const auto made = config(facts).make(r);
          const auto launch = qemuLaunch(made.configuration, facts, channels(share ? 1 : 0));
          const auto text = joined(launch);

          EXPECT_EQ(launch.program, "/bin/true");
          EXPECT_TRUE(has(launch, {"-nodefaults", "-no-user-config", "-display", "none", "-S", "-no-reboot"}));
          EXPECT_TRUE(has(launch, {"-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"}));
          const bool memfd = virtiofs && share;
          EXPECT_TRUE(has(launch, {"-machine", std::string("q35,accel=") + std::string(acceleratorName(accel)) +
                                                   (memfd ? ",memory-backend=mem" : "")}));
          EXPECT_TRUE(has(launch, {"-cpu", accel == Accelerator::kvm ? "host,vmx=off,svm=off"
                                                                     : "max,vmx=off,svm=off,xlevel=0x80000008"}));
          EXPECT_TRUE(has(launch, {"-smp", "2", "-m", "2048M"}));
          EXPECT_EQ(countOf(launch, "memory-backend-memfd,id=mem,size=2048M,share=on"), memfd ? 1 : 0);
          EXPECT_TRUE(has(launch, {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" +
                                                 (dir_ / "firmware" / "OVMF_CODE_4M.fd").string()}));
          EXPECT_EQ(countOf(launch, "if=pflash,format=raw,unit=1,file=/dev/fdset/"), 1);
          EXPECT_EQ(countOf(launch, "virtio-blk-pci"), role == LinuxVMRole::baseBuild ? 2 : 1);
          EXPECT_EQ(countOf(launch, "readonly=off,auto-read-only=off,cache.direct=off,cache.no-flush=off,werror=report,rerror=report"), 1);
          EXPECT_EQ(countOf(launch, "readonly=on,auto-read-only=off,cache.direct=off,cache.no-flush=off,werror=report,rerror=report"),
                    role == LinuxVMRole::baseBuild ? 1 : 0);
          EXPECT_EQ(countOf(launch, "werror=report,rerror=report"), role == LinuxVMRole::baseBuild ? 2 : 1);
          EXPECT_EQ(countOf(launch, "security_model=none"), share && !virtiofs ? 1 : 0);
          EXPECT_EQ(countOf(launch, "virtio-9p-pci,fsdev=fs0,mount_tag=share"), share && !virtiofs ? 1 : 0);
          EXPECT_EQ(countOf(launch, "vhost-user-fs-pci,chardev=fs0,tag=share"), share && virtiofs ? 1 : 0);
          EXPECT_TRUE(has(launch, {"-device", "virtio-balloon-pci,id=balloon0"}));
          EXPECT_TRUE(has(launch, {"-object", "rng-random,id=rng0,filename=/dev/urandom", "-device", "virtio-rng-pci,rng=rng0"}));
          EXPECT_EQ(countOf(launch, "virtio-net-pci,netdev=net0,mac=" + made.macAddress), 1);
          EXPECT_EQ(countOf(launch, "virtserialport,bus=guestlink-serial.0,chardev=guestlink-chardev,name=org.nimbar.guestlink,id=guestlink"), 1);
          EXPECT_EQ(countOf(launch, "virtconsole,"), 1);
          EXPECT_EQ(countOf(launch, "chardev=qmp,mode=control"), 1);
          EXPECT_EQ(countOf(launch, "rosetta"), 0);
          // Nothing QEMU would add by default, nothing a VM must not have.
          for (const char* option : {"-vga", "-serial", "-parallel", "-monitor", "-usb", "-net", "-hda", "-snapshot",
                                     "-nic", "-daemonize", "-spice", "-vnc", "-audiodev", "-boot", "-readconfig"})
            EXPECT_FALSE(has(launch, {option})) << option;
          for (const char* word : {"usb", "VGA", "gpu", "e1000", "ide-", "hda", "vsock", "nested", "spice"})
            EXPECT_EQ(text.find(word), std::string::npos) << word;

          // The descriptor table matches the arguments: each handed descriptor is named once,
          // children are numbered from 3 up, and nothing names a descriptor that is not handed.
          std::map<int, int> named;
          static const std::regex fdRef(R"((?:^|[,:])fd=(\d+)|local\.str=(\d+))");
          for (const auto& a : launch.arguments)
            for (std::sregex_iterator it(a.begin(), a.end(), fdRef), end; it != end; ++it)
              ++named[std::stoi((*it)[1].matched ? (*it)[1].str() : (*it)[2].str())];
          std::set<int> parents;
          for (std::size_t i = 0; i < launch.descriptors.size(); ++i) {
            const auto& d = launch.descriptors[i];
            EXPECT_EQ(d.childFd, 3 + static_cast<int>(i));
            EXPECT_EQ(named[d.childFd], 1) << d.what;
            parents.insert(d.parentFd);
          }
          EXPECT_EQ(named.size(), launch.descriptors.size());
          EXPECT_EQ(launch.descriptors.size(),
                    4u + (role == LinuxVMRole::baseBuild ? 2 : 1) + 1 + (share && virtiofs ? 1 : 0));
          for (const int fd : {qmp_.get(), guestLink_.get(), console_.get(), network_.get()})
            EXPECT_TRUE(parents.count(fd)) << fd;
          const auto& root = std::get<DiskImageAttachment>(
              std::get<VirtioBlockDevice>(made.configuration.storageDevices.front()).attachment);
          EXPECT_TRUE(parents.count(root.file->get()));
        }
}

TEST_F(QemuCommandLine, UuidComesFromTheMachineIdentifier) {
  auto made = config(facts_).make(request());
  auto& platform = std::get<GenericPlatform>(made.configuration.platform);
  for (std::uint8_t i = 0; i < 16; ++i) platform.machineIdentifier[i] = static_cast<std::uint8_t>(i * 17);
  const auto launch = qemuLaunch(made.configuration, facts_, channels());
  EXPECT_TRUE(has(launch, {"-uuid", "00112233-4455-6677-8899-aabbccddeeff"}));
}

TEST_F(QemuCommandLine, CommasInPathsCannotAddOptions) {
  EXPECT_EQ(qemuOptionValue("a,b,,c"), "a,,b,,,,c");
  fs::create_directory(dir_ / "x,readonly=on");
  auto r = request();
  r.sharedFolder = dir_ / "x,readonly=on";
  const auto launch = qemuLaunch(config(facts_).make(r).configuration, facts_, channels());
  EXPECT_EQ(countOf(launch, "path=" + dir_.string() + "/x,,readonly=on,security_model=none"), 1);
}

TEST_F(QemuCommandLine, DirectKernelBootLoadsTheKernelWithoutFirmware) {
  auto made = config(facts_).make(request());
  made.configuration.bootLoader = DirectKernelBoot{"/boot/vmlinuz", "/boot/initrd.img", "console=hvc0 quiet"};
  const auto launch = qemuLaunch(made.configuration, facts_, channels());
  EXPECT_TRUE(has(launch, {"-kernel", "/boot/vmlinuz", "-initrd", "/boot/initrd.img", "-append", "console=hvc0 quiet"}));
  EXPECT_EQ(countOf(launch, "pflash"), 0);
  EXPECT_EQ(countOf(launch, "/dev/fdset/"), 1);  // the root disk only
}

TEST_F(QemuCommandLine, CachingModesMapToQemuCacheOptions) {
  struct Row {
    DiskCachingMode caching;
    DiskSynchronizationMode sync;
    const char* expected;
  };
  for (const auto& row : {Row{DiskCachingMode::cached, DiskSynchronizationMode::fsync, "cache.direct=off,cache.no-flush=off"},
                          Row{DiskCachingMode::uncached, DiskSynchronizationMode::full, "cache.direct=on,cache.no-flush=off"},
                          Row{DiskCachingMode::automatic, DiskSynchronizationMode::none, "cache.direct=off,cache.no-flush=on"}}) {
    fs::remove(dir_ / "efi.vars");
    auto made = config(facts_).make(request());
    auto& disk = std::get<DiskImageAttachment>(std::get<VirtioBlockDevice>(made.configuration.storageDevices[0]).attachment);
    disk.cachingMode = row.caching;
    disk.synchronizationMode = row.sync;
    EXPECT_EQ(countOf(qemuLaunch(made.configuration, facts_, channels()), row.expected), 1) << row.expected;
  }
}

TEST_F(QemuCommandLine, RefusesWhatTheInspectionRefuses) {
  const auto made = config(facts_).make(request());
  struct Case {
    std::function<void(VMConfiguration&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](VMConfiguration& c) { c.keyboards.push_back({"usb-kbd"}); }, "it has a usb-kbd"},
      {[](VMConfiguration& c) { c.storageDevices.push_back(OtherDevice{"ide-hd"}); }, "a storage device is ide-hd"},
      {[](VMConfiguration& c) { std::get<GenericPlatform>(c.platform).nestedVirtualization = true; },
       "nested virtualization is on"},
      {[](VMConfiguration& c) { c.bootLoader = OtherDevice{"seabios"}; }, "the boot loader is seabios"},
      {[](VMConfiguration& c) { c.directorySharingDevices.push_back(VirtioFileSystemDevice{"rosetta", RosettaDirectoryShare{}}); },
       "the rosetta device shares no folder"},
  };
  for (const auto& c : cases) {
    auto copy = made.configuration;
    c.change(copy);
    EXPECT_EQ(nimbar::testing::errorOf([&] { qemuLaunch(copy, facts_, channels()); }).message(),
              "The VM configuration cannot be given to QEMU: " + c.message + ".");
  }
}

}  // namespace
}  // namespace nimbar::daemon
