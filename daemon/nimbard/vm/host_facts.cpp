#include "daemon/nimbard/vm/host_facts.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "kit/io/unique_fd.h"
#include "platform/host/host_memory.h"

namespace nimbar::daemon {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

bool holds(const Json& list, std::string_view word) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const Json& j) { return j.is_string() && j.get_ref<const std::string&>() == word; });
}

std::optional<std::string> textAt(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool rawOrUnstated(const Json& file) {
  const auto format = textAt(file, "format");
  return !format || *format == "raw";
}

std::optional<fs::path> findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

HostLimits HostLimits::of(std::int64_t onlineCPUs, std::uint64_t physicalMemory) {
  HostLimits limits;
  limits.maximumCPUCount = std::max<std::int64_t>(onlineCPUs, limits.minimumCPUCount);
  limits.maximumMemorySize = std::max(physicalMemory / kMiB * kMiB, limits.minimumMemorySize);
  return limits;
}

std::optional<EFIFirmware> efiFirmwareOf(std::string_view descriptorJSON) {
  const Json d = Json::parse(descriptorJSON, nullptr, false);
  if (!d.is_object()) return std::nullopt;
  const auto interfaces = d.find("interface-types");
  if (interfaces == d.end() || !holds(*interfaces, "uefi")) return std::nullopt;
  const auto features = d.find("features");
  if (features != d.end())
    for (const char* refused : {"requires-smm", "secure-boot", "enrolled-keys"})
      if (holds(*features, refused)) return std::nullopt;
  const auto targets = d.find("targets");
  if (targets == d.end() || !targets->is_array()) return std::nullopt;
  const bool q35 = std::any_of(targets->begin(), targets->end(), [](const Json& t) {
    const auto machines = t.is_object() ? t.find("machines") : t.end();
    return textAt(t, "architecture") == "x86_64" && machines != t.end() && holds(*machines, "pc-q35-*");
  });
  if (!q35) return std::nullopt;
  const auto mapping = d.find("mapping");
  if (mapping == d.end() || !mapping->is_object() || textAt(*mapping, "device") != "flash") return std::nullopt;
  const auto executable = mapping->find("executable");
  const auto nvram = mapping->find("nvram-template");
  if (executable == mapping->end() || nvram == mapping->end()) return std::nullopt;
  const auto code = textAt(*executable, "filename");
  const auto vars = textAt(*nvram, "filename");
  if (!code || !vars || code->empty() || vars->empty() || !rawOrUnstated(*executable) || !rawOrUnstated(*nvram))
    return std::nullopt;
  if (code->find('\0') != std::string::npos || vars->find('\0') != std::string::npos) return std::nullopt;
  return EFIFirmware{*code, *vars};
}

std::optional<EFIFirmware> findEFIFirmware(const fs::path& descriptorFolder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(descriptorFolder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    if (auto firmware = efiFirmwareOf(text.str())) return firmware;
  }
  return std::nullopt;
}

Accelerator chooseAccelerator(std::optional<std::string_view> override, bool kvmUsable) {
  if (override == "kvm") return Accelerator::kvm;
  if (override == "tcg") return Accelerator::tcg;
  return kvmUsable ? Accelerator::kvm : Accelerator::tcg;
}

bool kvmWorks() {
  const UniqueFd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
  if (!kvm) return false;
  const UniqueFd vm(::ioctl(kvm.get(), KVM_CREATE_VM, 0UL));
  return vm.valid();
}

HostFacts HostFacts::probe() {
  HostFacts facts;
  facts.qemuBinary = findProgram("qemu-system-x86_64").value_or("/usr/bin/qemu-system-x86_64");
  const char* env = std::getenv("NIMBAR_VM_ACCEL");
  const auto override = env != nullptr ? std::optional<std::string_view>(env) : std::nullopt;
  const bool overridden = override == "kvm" || override == "tcg";
  facts.accelerator = chooseAccelerator(override, !overridden && kvmWorks());
  facts.firmware = findEFIFirmware("/usr/share/qemu/firmware");
  for (const char* candidate : {"/usr/libexec/virtiofsd", "/usr/lib/qemu/virtiofsd"})
    if (::access(candidate, X_OK) == 0) {
      facts.virtiofsd = fs::path(candidate);
      break;
    }
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::uint64_t memory = platform::LiveHostMemory().physicalMemory();
  facts.limits = HostLimits::of(cpus > 0 ? cpus : 1, memory);
  return facts;
}

}  // namespace nimbar::daemon
