#include "daemon/nimbard/vm/linux_config.h"

#include <gtest/gtest.h>

#include <atomic>

#include "daemon/nimbard/vm/tests/vm_fixture.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using nimbar::testing::errorOf;
using testing::openDescriptorCount;
using Code = NimbarError::Code;

class LinuxConfigMake : public testing::VMFolder {
 protected:
  LinuxConfig config(LinuxConfig::RosettaCheck rosetta = {}, LinuxConfig::Validator validator = {}) const {
    return LinuxConfig(facts_, std::move(rosetta), std::move(validator));
  }
};

TEST_F(LinuxConfigMake, BuildsTheFixedDeviceSet) {
  auto r = request(LinuxVMRole::baseBuild);
  const auto made = config().make(r);
  const auto& c = made.configuration;
  EXPECT_EQ(c.storageDevices.size(), 2u);
  const auto& seed = std::get<DiskImageAttachment>(std::get<VirtioBlockDevice>(c.storageDevices[1]).attachment);
  EXPECT_TRUE(seed.readOnly);
  EXPECT_EQ(seed.cachingMode, DiskCachingMode::automatic);
  EXPECT_EQ(seed.synchronizationMode, DiskSynchronizationMode::full);
  EXPECT_TRUE(c.directorySharingDevices.empty());
  EXPECT_EQ(made.summary, "root disk caching=cached synchronization=fsync balloon=1 cpus=2 memory=2048MiB fileSystemDevices=0");
  EXPECT_EQ(made.efiVariableStore, dir_ / "efi.vars");
  EXPECT_EQ(made.expectation, (ConfigInspection::Expectation{LinuxVMRole::baseBuild, false, std::nullopt}));
  EXPECT_EQ(made.machineIdentifier.size(), 16u);
  // The store is a copy of the template, mode 0600.
  EXPECT_EQ(fs::file_size(dir_ / "efi.vars"), 8192u);
  EXPECT_EQ(fs::status(dir_ / "efi.vars").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto& port = std::get<VirtioConsolePort>(c.serialPorts.front());
  EXPECT_FALSE(std::get<FileHandleSerialAttachment>(*port.attachment).input);
}

TEST_F(LinuxConfigMake, FreshIdentifierAndMacAddressOnEveryCall) {
  auto r = request();
  const auto first = config().make(r);
  r.efiVariableStore = dir_ / "efi2.vars";
  const auto second = config().make(r);
  EXPECT_NE(first.machineIdentifier, second.machineIdentifier);
  EXPECT_NE(first.macAddress, second.macAddress);
  r.efiVariableStore = dir_ / "efi3.vars";
  r.macAddress = MacAddress::parse("52:54:00:aa:bb:cc");
  EXPECT_EQ(config().make(r).macAddress, "52:54:00:aa:bb:cc");
}

TEST_F(LinuxConfigMake, Clamps) {
  struct Row {
    std::int64_t cpus;
    std::uint64_t memory;
    std::int64_t cpusGiven;
    std::uint64_t memoryGiven;
  };
  const std::uint64_t gib = std::uint64_t{1} << 30;
  for (const auto& row : {Row{0, 4 * gib + 1, 1, 4 * gib}, Row{-5, 1, 1, std::uint64_t{128} << 20},
                          Row{INT64_MAX, UINT64_MAX, 4, 8 * gib}, Row{3, (std::uint64_t{3} << 20) - 1, 3, std::uint64_t{128} << 20}}) {
    fs::remove(dir_ / "efi.vars");
    auto r = request();
    r.cpuCount = row.cpus;
    r.memorySize = row.memory;
    const auto made = config().make(r);
    EXPECT_EQ(made.configuration.cpuCount, row.cpusGiven);
    EXPECT_EQ(made.configuration.memorySize, row.memoryGiven);
  }
  EXPECT_EQ(LinuxConfig::clampedMemorySize(4 * gib + 1, facts_.limits), 4 * gib);
}

TEST_F(LinuxConfigMake, RequestRefusals) {
  fs::create_directory_symlink(dir_ / "share", dir_ / "share-link");
  const std::string share = (dir_ / "share").string();
  struct Case {
    const char* name;
    std::function<void(LinuxVMRequest&)> change;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"linked share", [&](auto& r) { r.sharedFolder = dir_ / "share-link"; }, Code::shareRefused,
       "The share folder " + (dir_ / "share-link").string() + " is not a plain folder, so it was not shared."},
      {"missing share", [&](auto& r) { r.sharedFolder = dir_ / "nothing"; }, Code::shareRefused,
       "The share folder " + (dir_ / "nothing").string() + " is not a plain folder, so it was not shared."},
      {"file share", [&](auto& r) { r.sharedFolder = dir_ / "disk.raw"; }, Code::shareRefused,
       "The share folder " + (dir_ / "disk.raw").string() + " is not a plain folder, so it was not shared."},
      {"build share", [&](auto& r) { r.role = LinuxVMRole::goldenBuild; r.sharedFolder = dir_ / "share"; },
       Code::shareRefused, "A build VM never gets a shared folder (MC-2), so " + share + " was not shared."},
      {"base build: share before seed", [&](auto& r) { r.role = LinuxVMRole::baseBuild; r.sharedFolder = dir_ / "share"; },
       Code::shareRefused, "A build VM never gets a shared folder (MC-2), so " + share + " was not shared."},
      {"no seed", [](auto& r) { r.role = LinuxVMRole::baseBuild; }, Code::internal,
       "A base image build needs its seed disk."},
      {"session seed", [&](auto& r) { r.role = LinuxVMRole::imageSession; r.seedDisk = dir_ / "seed.raw"; },
       Code::internal, "Only a base image build gets a seed disk (B13); this image session VM does not."},
      {"rosetta", [](auto& r) { r.rosetta = true; }, Code::invalidState,
       "This computer does not support Rosetta for Linux VMs. Remove image.rosetta: true from the image; Linux VMs "
       "here run this computer's own architecture."},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.change(r);
    const auto e = errorOf([&] { config().make(r); });
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "efi.vars")) << c.name;
  }
}

TEST_F(LinuxConfigMake, RosettaTextsAndWhoAsks) {
  struct Row {
    RosettaAvailability availability;
    std::string message;
  };
  const Row rows[] = {
      {RosettaAvailability::notInstalled,
       "Rosetta is not installed on this computer. The image sets image.rosetta: true, so its VMs need it. Nimbar "
       "does not install Rosetta. Install it with \"softwareupdate --install-rosetta\", then start again."},
      {static_cast<RosettaAvailability>(9),
       "Nimbar cannot tell whether Rosetta is installed on this computer, so it did not start a VM whose image sets "
       "image.rosetta: true."},
      // Even where it were installed, Linux has no Rosetta share to give, and the store is removed again.
      {RosettaAvailability::installed, "Nimbar could not use Rosetta on this computer: Linux has no Rosetta directory share."},
  };
  for (const auto& row : rows) {
    auto r = request();
    r.rosetta = true;
    const auto e = errorOf([&] { config([&] { return row.availability; }).make(r); });
    EXPECT_EQ(e.code(), Code::invalidState);
    EXPECT_EQ(e.message(), row.message);
    EXPECT_FALSE(fs::exists(dir_ / "efi.vars"));
  }
  // Builds and sessions never ask, and get no rosetta device.
  std::atomic<int> asked = 0;
  for (const auto role : {LinuxVMRole::goldenBuild, LinuxVMRole::imageSession}) {
    fs::remove(dir_ / "efi.vars");
    auto r = request(role);
    r.rosetta = true;
    const auto made = config([&] {
                        ++asked;
                        return RosettaAvailability::notSupported;
                      }).make(r);
    EXPECT_TRUE(made.configuration.directorySharingDevices.empty());
  }
  EXPECT_EQ(asked, 0);
}

TEST_F(LinuxConfigMake, StoreFailures) {
  write(dir_ / "efi.vars", "earlier store");
  auto e = errorOf([&] { config().make(request()); });
  EXPECT_EQ(e.message(), "Each VM gets a new EFI variable store, but " + (dir_ / "efi.vars").string() + " already exists.");
  std::ifstream in(dir_ / "efi.vars");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "earlier store");

  auto r = request();
  r.efiVariableStore = dir_ / "no-folder" / "efi.vars";
  EXPECT_EQ(errorOf([&] { config().make(r); }).message(),
            "Nimbar could not create the EFI variable store at " + r.efiVariableStore.string() +
                ": No such file or directory.");

  facts_.firmware.reset();
  r.efiVariableStore = dir_ / "efi2.vars";
  EXPECT_EQ(errorOf([&] { config().make(r); }).message(),
            "Nimbar could not create the EFI variable store at " + r.efiVariableStore.string() +
                ": QEMU's EFI firmware (ovmf) is not installed.");
}

TEST_F(LinuxConfigMake, TheStoreIsRemovedAfterALaterFailure) {
  struct Case {
    const char* name;
    std::function<void(LinuxVMRequest&)> change;
    LinuxConfig::Validator validator;
    std::string message;
  };
  const auto accept = [](const VMConfiguration&, const HostFacts&) {};
  const Case cases[] = {
      {"root disk", [&](auto& r) { r.rootDisk = dir_ / "missing.raw"; }, accept,
       "Nimbar could not attach the root disk " + (dir_ / "missing.raw").string() + ": No such file or directory."},
      {"seed disk", [&](auto& r) { r.role = LinuxVMRole::baseBuild; r.seedDisk = dir_ / "share"; }, accept,
       "Nimbar could not attach the seed disk " + (dir_ / "share").string() + ": Invalid argument."},
      {"inspection", [](auto& r) { r.macAddress = MacAddress::parse("01:00:5e:00:00:01"); }, accept,
       "Nimbar refused to start the VM because its configuration breaks the VM rules:\n"
       "- macAddress: 01:00:5e:00:00:01 is not locally administered\n"
       "- macAddress: 01:00:5e:00:00:01 is not a unicast address"},
      {"validation", [](auto&) {},
       [](const VMConfiguration&, const HostFacts&) { throw NimbarError(Code::internal, "no QEMU here."); },
       "The VM configuration is not valid: no QEMU here."},
      {"host check", [](auto& r) { r.network = 1000; }, {},
       "The VM configuration is not valid: the network descriptor is not open."},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.change(r);
    const int before = openDescriptorCount();
    const auto e = errorOf([&] { config({}, c.validator).make(r); });
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "efi.vars")) << c.name;
    EXPECT_EQ(openDescriptorCount(), before) << c.name;
  }
}

TEST_F(LinuxConfigMake, LeavesNoDescriptorOpen) {
  const int before = openDescriptorCount();
  {
    auto r = request(LinuxVMRole::baseBuild);
    const auto made = config().make(r);
    EXPECT_EQ(openDescriptorCount(), before + 3);  // the store, the root disk, the seed disk
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(LinuxConfigMake, HostCheck) {
  auto made = config().make(request());
  auto facts = facts_;
  facts.qemuBinary = dir_ / "no-qemu";
  EXPECT_EQ(errorOf([&] { LinuxConfig::validateOnHost(made.configuration, facts); }).message(),
            "QEMU (" + facts.qemuBinary.string() + ") is not installed.");
  made.configuration.cpuCount = 5;
  EXPECT_EQ(errorOf([&] { LinuxConfig::validateOnHost(made.configuration, facts_); }).message(),
            "5 CPUs is more than this computer has.");
}

}  // namespace
}  // namespace nimbar::daemon
