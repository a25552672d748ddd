#include "daemon/nimbard/vm/config_inspection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using Expectation = ConfigInspection::Expectation;

const HostLimits kLimits = HostLimits::of(8, std::uint64_t{16} << 30);

DiskImageAttachment disk(bool readOnly, DiskCachingMode caching = DiskCachingMode::cached,
                         DiskSynchronizationMode sync = DiskSynchronizationMode::fsync) {
  return DiskImageAttachment{"/vms/vm-1/disk.raw", nullptr, readOnly, caching, sync};
}

// A configuration that breaks no rule for a run without shares.
VMConfiguration good() {
  VMConfiguration c;
  c.platform = GenericPlatform{std::vector<std::uint8_t>(16, 7), false};
  c.bootLoader = EFIBootLoader{EFIVariableStore{"/vms/vm-1/efi.vars", nullptr}};
  c.cpuCount = 4;
  c.memorySize = std::uint64_t{8} << 30;
  c.memoryBalloonDevices = {VirtioMemoryBalloon{}};
  c.storageDevices = {VirtioBlockDevice{disk(false)}};
  c.networkDevices = {VirtioNetworkDevice{FileHandleNetworkAttachment{5}, *MacAddress::parse("52:54:00:12:34:56")}};
  c.socketDevices = {GuestLinkPort{}};
  c.entropyDevices = {VirtioEntropyDevice{}};
  c.serialPorts = {VirtioConsolePort{FileHandleSerialAttachment{6, std::nullopt}}};
  return c;
}

VirtioFileSystemDevice shareOf(const fs::path& folder, bool readOnly = false) {
  return {"share", SingleDirectoryShare{folder, readOnly}};
}

std::vector<std::string> texts(const VMConfiguration& c, const Expectation& e) {
  std::vector<std::string> out;
  for (const auto& v : ConfigInspection::violations(c, e, kLimits)) out.push_back(v.text());
  return out;
}

TEST(ConfigInspection, AGoodConfigurationPasses) {
  EXPECT_TRUE(ConfigInspection::violations(good(), {}, kLimits).empty());
  EXPECT_NO_THROW(ConfigInspection::check(good(), {}, kLimits));
}

TEST(ConfigInspection, BrokenRulesGiveTheirExactLines) {
  const fs::path folder = fs::temp_directory_path();
  const Expectation run{LinuxVMRole::run, false, std::nullopt};
  const Expectation runShared{LinuxVMRole::run, false, folder};
  const Expectation runRosettaShared{LinuxVMRole::run, true, folder};
  const Expectation baseBuild{LinuxVMRole::baseBuild, false, std::nullopt};
  const Expectation goldenShared{LinuxVMRole::goldenBuild, false, folder};
  const Expectation sessionRosetta{LinuxVMRole::imageSession, true, std::nullopt};
  struct Case {
    const char* name;
    Expectation expected;
    std::function<void(VMConfiguration&)> change;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"other platform", run, [](auto& c) { c.platform = OtherDevice{"microvm"}; },
       {"platform: the platform is microvm, not generic"}},
      {"empty id, nested", run, [](auto& c) { c.platform = GenericPlatform{{}, true}; },
       {"platform: the machine identifier is empty", "platform: nested virtualization is on"}},
      {"no boot loader", run, [](auto& c) { c.bootLoader.reset(); }, {"bootLoader: the boot loader is missing, not EFI"}},
      {"direct kernel", run, [](auto& c) { c.bootLoader = DirectKernelBoot{"/k", std::nullopt, ""}; },
       {"bootLoader: the boot loader is kernel, not EFI"}},
      {"no store", run, [](auto& c) { c.bootLoader = EFIBootLoader{}; },
       {"bootLoader: the EFI boot loader has no variable store"}},
      {"resources", run,
       [](auto& c) {
         c.cpuCount = 0;
         c.memorySize = (std::uint64_t{16} << 30) + 1;
       },
       {"resources: 0 CPUs is outside 1...8",
        "resources: 17179869185 bytes of memory is outside 134217728...17179869184"}},
      {"base build, one disk", baseBuild, [](auto&) {},
       {"storage: 1 storage devices where the role wants a root disk and a seed disk"}},
      {"run with a read-only second disk", run, [](auto& c) { c.storageDevices.push_back(VirtioBlockDevice{disk(true)}); },
       {"storage: 2 storage devices where the role wants a root disk only"}},
      {"three writable disks", run,
       [](auto& c) {
         c.storageDevices.push_back(VirtioBlockDevice{disk(false)});
         c.storageDevices.push_back(VirtioBlockDevice{disk(false)});
       },
       {"storage: 3 storage devices where the role wants a root disk only", "storage: the seed disk is writable",
        "storage: the storage device is writable"}},
      {"root disk modes", run,
       [](auto& c) {
         c.storageDevices = {VirtioBlockDevice{disk(true, DiskCachingMode::uncached, DiskSynchronizationMode::full)}};
       },
       {"storage: the root disk is read-only", "storage: the root disk caching is uncached, not cached",
        "storage: the root disk synchronization is full, not fsync"}},
      {"other disk kinds", baseBuild,
       [](auto& c) {
         c.storageDevices = {OtherDevice{"ide-hd"}, VirtioBlockDevice{OtherDevice{"nbd"}}};
       },
       {"storage: the root disk is ide-hd, not virtio", "storage: the seed disk uses nbd, not a disk image attachment"}},
      {"build with shares", goldenShared,
       [&](auto& c) { c.directorySharingDevices = {shareOf(folder), OtherDevice{"virtio-9p-pci"}}; },
       {"share: a build VM has 2 file system devices; it has none"}},
      {"rosetta on a session", sessionRosetta,
       [](auto& c) { c.directorySharingDevices = {VirtioFileSystemDevice{"rosetta", RosettaDirectoryShare{}}}; },
       {"share: 1 file system devices where the VM has 0 (the Rosetta share and the workspace share, as the request "
        "names them)",
        "share: a rosetta share on a VM that does not get it"}},
      {"rosetta wanted, only the share given", runRosettaShared,
       [&](auto& c) { c.directorySharingDevices = {shareOf(folder)}; },
       {"share: 1 file system devices where the VM has 2 (the Rosetta share and the workspace share, as the request "
        "names them)"}},
      {"two share devices", runShared,
       [&](auto& c) { c.directorySharingDevices = {shareOf(folder), shareOf("/elsewhere", true)}; },
       {"share: 2 file system devices where the VM has 1 (the Rosetta share and the workspace share, as the request "
        "names them)",
        "share: two file system devices have tag share", "share: the share device is read-only; it must be read-write",
        "share: the share device shares /elsewhere, not " + folder.string()}},
      {"share device shapes", runRosettaShared,
       [&](auto& c) {
         c.directorySharingDevices = {VirtioFileSystemDevice{"rosetta", std::nullopt},
                                      VirtioFileSystemDevice{"share", RosettaDirectoryShare{}},
                                      VirtioFileSystemDevice{"home", SingleDirectoryShare{folder, false}},
                                      OtherDevice{"vhost-user-fs-pci"}};
       },
       {"share: 4 file system devices where the VM has 2 (the Rosetta share and the workspace share, as the request "
        "names them)",
        "share: the rosetta device has no share", "share: the share device shares rosetta, not one folder",
        "share: a file system device has tag home, not rosetta or share",
        "share: a file system device is vhost-user-fs-pci, not virtio"}},
      {"share on a VM without a folder", run, [&](auto& c) { c.directorySharingDevices = {shareOf(folder)}; },
       {"share: 1 file system devices where the VM has 0 (the Rosetta share and the workspace share, as the request "
        "names them)",
        "share: a share device on a VM that does not get one"}},
      {"network", run,
       [](auto& c) {
         c.networkDevices = {VirtioNetworkDevice{std::nullopt, *MacAddress::parse("01:00:5e:00:00:01")},
                             VirtioNetworkDevice{OtherDevice{"user"}, *MacAddress::parse("00:54:00:00:00:01")},
                             OtherDevice{"e1000"}};
       },
       {"network: 3 network devices; exactly one belongs", "network: a network device has no attachment",
        "macAddress: 01:00:5e:00:00:01 is not locally administered", "macAddress: 01:00:5e:00:00:01 is not a unicast address",
        "network: a network device uses user, not a file handle", "macAddress: 00:54:00:00:00:01 is not locally administered",
        "network: a network device is e1000"}},
      {"required devices", run,
       [](auto& c) {
         c.entropyDevices = {OtherDevice{"virtio-rng-device"}};
         c.memoryBalloonDevices.clear();
         c.socketDevices = {GuestLinkPort{}, GuestLinkPort{}};
         c.serialPorts = {VirtioConsolePort{}, VirtioConsolePort{}};
       },
       {"requiredDevice: the VM needs exactly one virtio entropy device",
        "requiredDevice: the VM needs exactly one memory balloon",
        "requiredDevice: the VM needs exactly one virtio socket device",
        "requiredDevice: the VM needs exactly one virtio console port"}},
      {"console without attachment", run, [](auto& c) { c.serialPorts = {VirtioConsolePort{}}; },
       {"requiredDevice: the console port uses nothing, not a file handle"}},
      {"console on a file", run, [](auto& c) { c.serialPorts = {VirtioConsolePort{OtherDevice{"file"}}}; },
       {"requiredDevice: the console port uses file, not a file handle"}},
      {"forbidden devices", run,
       [](auto& c) {
         c.graphicsDevices = {{"VGA"}};
         c.keyboards = {{"usb-kbd"}};
         c.pointingDevices = {{"usb-tablet"}, {"usb-mouse"}};
         c.audioDevices = {{"intel-hda"}};
         c.usbControllers = {{"qemu-xhci"}};
         c.consoleDevices = {{"virtio-serial-pci"}};
         c.customVirtioDevices = {{"vhost-vsock-pci"}};
       },
       {"forbiddenDevice: 1 graphics devices", "forbiddenDevice: 1 keyboards", "forbiddenDevice: 2 pointing devices",
        "forbiddenDevice: 1 audio devices", "forbiddenDevice: 1 USB controllers", "forbiddenDevice: 1 console devices",
        "forbiddenDevice: 1 custom virtio devices"}},
  };
  for (const auto& c : cases) {
    auto config = good();
    c.change(config);
    EXPECT_EQ(texts(config, c.expected), c.lines) << c.name;
  }
}

TEST(ConfigInspection, AShareReachedThroughALinkIsTheSameFolder) {
  const auto base = fs::temp_directory_path() / ("nimbar-inspect-" + std::to_string(::getpid()));
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  auto c = good();
  c.directorySharingDevices = {shareOf(base / "link" / "." )};
  EXPECT_TRUE(texts(c, {LinuxVMRole::imageSession, false, base / "real"}).empty());
  fs::remove_all(base);
}

TEST(ConfigInspection, RefusalNamesTheRoleAndEveryBreach) {
  auto c = good();
  c.storageDevices = {VirtioBlockDevice{disk(true)}};
  c.keyboards = {{"usb-kbd"}};
  const auto e = nimbar::testing::errorOf([&] { ConfigInspection::check(c, {}, kLimits); });
  EXPECT_EQ(e.code(), NimbarError::Code::internal);
  EXPECT_EQ(e.message(),
            "Nimbar refused to start the VM because its configuration breaks the VM rules:\n"
            "- storage: the root disk is read-only\n"
            "- forbiddenDevice: 1 keyboards");
  EXPECT_EQ(nimbar::testing::errorOf([&] { ConfigInspection::check(c, {LinuxVMRole::imageSession, false, std::nullopt}, kLimits); })
                .message()
                .substr(0, 60),
            "Nimbar refused to start the image session VM because its con");
}

TEST(ConfigInspection, SummaryAndModeNames) {
  auto c = good();
  c.directorySharingDevices = {shareOf("/a"), shareOf("/b")};
  EXPECT_EQ(ConfigInspection::summary(c),
            "root disk caching=cached synchronization=fsync balloon=1 cpus=4 memory=8192MiB fileSystemDevices=2");
  c.storageDevices.clear();
  c.memorySize = (std::uint64_t{3} << 20) / 2;
  EXPECT_EQ(ConfigInspection::summary(c), "root disk missing balloon=1 cpus=4 memory=1MiB fileSystemDevices=2");
  c.storageDevices = {VirtioBlockDevice{OtherDevice{"nbd"}}};
  EXPECT_EQ(ConfigInspection::summary(c).substr(0, 18), "root disk missing ");

  EXPECT_EQ(ConfigInspection::name(DiskCachingMode::automatic), "automatic");
  EXPECT_EQ(ConfigInspection::name(DiskCachingMode::uncached), "uncached");
  EXPECT_EQ(ConfigInspection::name(static_cast<DiskCachingMode>(7)), "unknown(7)");
  EXPECT_EQ(ConfigInspection::name(DiskSynchronizationMode::full), "full");
  EXPECT_EQ(ConfigInspection::name(DiskSynchronizationMode::none), "none");
  EXPECT_EQ(ConfigInspection::name(static_cast<DiskSynchronizationMode>(0)), "unknown(0)");
}

TEST(ConfigInspection, RulesAndExpectations) {
  const char* raw[] = {"share",          "network", "macAddress", "forbiddenDevice", "requiredDevice",
                       "storage",        "platform", "bootLoader", "resources"};
  for (std::size_t i = 0; i < ConfigViolation::allRules.size(); ++i) {
    EXPECT_EQ(ConfigViolation::rawValue(ConfigViolation::allRules[i]), raw[i]);
    EXPECT_EQ(ConfigViolation::ruleNamed(raw[i]), ConfigViolation::allRules[i]);
  }
  EXPECT_FALSE(ConfigViolation::ruleNamed("Share"));
  EXPECT_NE((Expectation{LinuxVMRole::run, false, "/a"}), (Expectation{LinuxVMRole::run, false, std::nullopt}));
  EXPECT_FALSE((Expectation{LinuxVMRole::goldenBuild, true, "/a"}).wantsRosettaShare());
  EXPECT_FALSE((Expectation{LinuxVMRole::goldenBuild, true, "/a"}).wantsWorkspaceShare());
  EXPECT_TRUE((Expectation{LinuxVMRole::imageSession, true, "/a"}).wantsWorkspaceShare());
  EXPECT_FALSE((Expectation{LinuxVMRole::imageSession, true, "/a"}).wantsRosettaShare());
}

}  // namespace
}  // namespace nimbar::daemon
