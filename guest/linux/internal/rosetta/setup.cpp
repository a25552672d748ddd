#include "guest/linux/internal/rosetta/setup.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "guest/linux/internal/provision/paths.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::rosetta {
namespace {

constexpr unsigned char kMagic[20] = {0x7f, 0x45, 0x4c, 0x46, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x3e, 0x00};
constexpr unsigned char kMask[20] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xfe, 0x00, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff};

std::string escaped(const unsigned char (&bytes)[20], bool elfLetters) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 20; ++i) {
    // The magic's bytes 1-3 are written as the letters "ELF", which the kernel reads as they are.
    if (elfLetters && i >= 1 && i <= 3) {
      out.push_back(static_cast<char>(bytes[i]));
      continue;
    }
    out += "\\x";
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 15]);
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string_view trimTag(std::string_view s) {
  const auto strip = [](char c) { return c == '\0' || c == '\r' || c == '\n' || c == ' ' || c == '\t'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string registrationLine() {
  return ":rosetta:M::" + escaped(kMagic, true) + ":" + escaped(kMask, false) + ":" + std::string(Runtime) + ":CF";
}

Presence Setup::Presence() const {
  const std::string pattern = provision::underRoot(Root, "/sys/bus/virtio/drivers/virtiofs/virtio*");
  glob_t found{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
  std::vector<std::string> devices;
  if (rc == 0)
    for (std::size_t i = 0; i < found.gl_pathc; ++i) devices.emplace_back(found.gl_pathv[i]);
  ::globfree(&found);
  bool unreadable = false;
  for (const auto& device : devices) {
    const std::string tagPath = device + "/tag";
    UniqueFd tag(::open(tagPath.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[256];
    ssize_t n = -1;
    if (tag) {
      do {
        n = ::read(tag.get(), buffer, sizeof buffer);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
      unreadable = true;
      continue;
    }
    if (trimTag(std::string_view(buffer, static_cast<std::size_t>(n))) == "rosetta") return Presence::Tagged;
  }
  return unreadable ? Presence::Untagged : Presence::Absent;
}

result::Status Setup::Run(const task::Context& ctx, Result& out) const {
  out = {};
  const rosetta::Presence presence = Presence();
  if (presence == Presence::Absent) return {};
  if (Runner == nullptr) return result::Error("mount rosetta share: no command runner");

  const std::string mountPoint = provision::underRoot(Root, MountPoint);
  const bool existed = exists(mountPoint);
  if (auto made = provision::makeFolders(mountPoint, 0755); !made) return made;

  auto mounted = Runner->Run(ctx, "mount", {"-t", "virtiofs", "-o", "ro", "rosetta", std::string(MountPoint)});
  if (!mounted) {
    if (presence == Presence::Tagged) {
      out.Present = true;
      return result::Error::context("mount rosetta share", mounted.error());
    }
    // The VM may simply have no such share.
    if (!existed) ::rmdir(mountPoint.c_str());
    return {};
  }
  out.Present = true;
  out.Mounted = true;

  const std::string runtime = provision::underRoot(Root, Runtime);
  struct stat st {};
  if (::stat(runtime.c_str(), &st) != 0)
    return result::Error::context("rosetta share has no runtime at " + std::string(Runtime),
                                  result::systemError("stat " + std::string(Runtime), errno));

  const std::string registry = provision::underRoot(Root, Registry);
  if (!exists(registry + "/register")) {
    auto registryMounted = Runner->Run(ctx, "mount", {"-t", "binfmt_misc", "binfmt_misc", std::string(Registry)});
    if (!registryMounted) return result::Error::context("mount binfmt_misc", registryMounted.error());
  }
  if (exists(registry + "/rosetta")) {
    out.Registered = true;
    return {};
  }
  const std::string line = registrationLine();
  UniqueFd reg(::open((registry + "/register").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0200));
  if (!reg) return result::Error::context("register rosetta", result::systemError("open register", errno));
  // The kernel takes a registration in one write.
  ssize_t n;
  do {
    n = ::write(reg.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return result::Error::context("register rosetta", result::systemError("write register", errno));
  if (static_cast<std::size_t>(n) != line.size())
    return result::Error::context("register rosetta", result::systemError("write register", EIO));
  out.Registered = true;
  return {};
}

}  // namespace nimbar::guest::rosetta
