#include "daemon/nimbard/vm/host_facts.h"

#include <gtest/gtest.h>

#include <fstream>

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;

std::string descriptor(const std::string& interfaces, const std::string& features, const std::string& code,
                       const std::string& vars, const std::string& machines = R"(["pc-q35-*"])",
                       const std::string& arch = "x86_64") {
  return R"({"interface-types": )" + interfaces + R"(, "mapping": {"device": "flash", "executable": {"filename": ")" +
         code + R"(", "format": "raw"}, "nvram-template": {"filename": ")" + vars +
         R"(", "format": "raw"}}, "targets": [{"architecture": ")" + arch + R"(", "machines": )" + machines +
         R"(}], "features": )" + features + "}";
}

TEST(HostFacts, PicksThePlainEFIFirmwareInFileNameOrder) {
  const auto dir = fs::temp_directory_path() / ("nimbar-firmware-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto put = [&](const char* name, const std::string& text) { std::ofstream(dir / name) << text; };
  // As Debian 12 ships them: secure-boot variants sort first.
  put("10-ovmf_4m.secboot.json", descriptor(R"(["uefi"])", R"(["acpi-s3", "requires-smm", "secure-boot"])",
                                             "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"));
  put("20-ovmf_4m.ms.json", descriptor(R"(["uefi"])", R"(["enrolled-keys"])", "/usr/share/OVMF/OVMF_CODE_4M.ms.fd",
                                       "/usr/share/OVMF/OVMF_VARS_4M.ms.fd"));
  put("30-broken.json", "{not json");
  put("40-bios.json", descriptor(R"(["bios"])", "[]", "/bios.bin", "/none"));
  put("45-i440fx.json", descriptor(R"(["uefi"])", "[]", "/pc.fd", "/pc-vars.fd", R"(["pc-i440fx-*"])"));
  put("50-ovmf_4m.json", descriptor(R"(["uefi"])", R"(["acpi-s3", "verbose-dynamic"])",
                                    "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"));
  put("60-ovmf.json", descriptor(R"(["uefi"])", "[]", "/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"));
  put("70-notes.txt", descriptor(R"(["uefi"])", "[]", "/a", "/b"));
  EXPECT_EQ(findEFIFirmware(dir),
            (EFIFirmware{"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"}));
  EXPECT_FALSE(findEFIFirmware(dir / "missing"));
  fs::remove_all(dir);
}

TEST(HostFacts, RefusesDescriptorsOfOtherShapes) {
  EXPECT_TRUE(efiFirmwareOf(descriptor(R"(["uefi"])", "[]", "/c", "/v")));
  for (const auto& text : {descriptor(R"(["uefi"])", "[]", "/c", "/v", R"(["pc-q35-*"])", "aarch64"),
                           descriptor(R"("uefi")", "[]", "/c", "/v"), descriptor(R"(["uefi"])", "[]", "", "/v"),
                           descriptor(R"(["uefi"])", R"(["secure-boot"])", "/c", "/v"), std::string("[]"),
                           std::string(R"({"interface-types": ["uefi"]})")})
    EXPECT_FALSE(efiFirmwareOf(text)) << text;
}

TEST(HostFacts, AcceleratorChoice) {
  EXPECT_EQ(chooseAccelerator(std::nullopt, true), Accelerator::kvm);
  EXPECT_EQ(chooseAccelerator(std::nullopt, false), Accelerator::tcg);
  EXPECT_EQ(chooseAccelerator("tcg", true), Accelerator::tcg);
  EXPECT_EQ(chooseAccelerator("kvm", false), Accelerator::kvm);
  EXPECT_EQ(chooseAccelerator("KVM", false), Accelerator::tcg);
}

TEST(HostFacts, LimitsFromTheHost) {
  const auto limits = HostLimits::of(6, (std::uint64_t{8} << 30) + 12345);
  EXPECT_EQ(limits.minimumCPUCount, 1);
  EXPECT_EQ(limits.maximumCPUCount, 6);
  EXPECT_EQ(limits.minimumMemorySize, std::uint64_t{128} << 20);
  EXPECT_EQ(limits.maximumMemorySize, std::uint64_t{8} << 30);
  const auto probed = HostFacts::probe();
  EXPECT_GE(probed.limits.maximumCPUCount, 1);
  EXPECT_GE(probed.limits.maximumMemorySize, probed.limits.minimumMemorySize);
}

}  // namespace
}  // namespace nimbar::daemon
