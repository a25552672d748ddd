// A Host that mounts nothing and writes down each call, over a real folder standing for "/": the
// set-up's folders are really made there, and mount targets held as descriptors are logged by the
// path they name below that folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "guest/linux/internal/run/host.h"

namespace nimbar::guest::run::testing {

class FakeHost : public Host, public VolumeBinder, public LocalBinder {
 public:
  explicit FakeHost(std::string root) : root_(std::move(root)) {}

  std::vector<std::string> calls;
  std::set<std::string> failMount;          // file system types whose mount fails
  std::map<std::string, result::Error> failBindLocal;  // by rel
  bool failBindReadOnlyAt = false;          // the next BindReadOnly fails
  bool volumeCap = true;
  bool localCap = true;

  result::Status MkdirAll(const std::string& path, mode_t) override {
    calls.push_back("mkdir " + shown(path));
    std::filesystem::create_directories(path);
    return {};
  }
  result::Status Mount(const std::string& source, const std::string& target, const std::string& fstype, MountFlags flags,
                       const std::string& data) override {
    calls.push_back("mount " + source + " " + shown(target) + " " + fstype + " " + flags.String() +
                    (data.empty() ? "" : " " + data));
    if (failMount.contains(fstype)) return result::Error("no such device");
    return {};
  }
  result::Status Bind(const std::string& source, const std::string& target) override {
    calls.push_back("bind " + shown(source) + " " + shown(target));
    return {};
  }
  result::Result<bool> IsDir(const std::string& path) override {
    return std::filesystem::is_directory(std::filesystem::symlink_status(path));
  }
  result::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override { return os.ReadDir(path); }
  result::Status MkdirOwned(const std::string& path, mode_t, uid_t, gid_t) override {
    calls.push_back("mkdirowned " + shown(path));
    std::filesystem::create_directories(path);
    return {};
  }
  VolumeBinder* volumeBinder() override { return volumeCap ? this : nullptr; }
  LocalBinder* localBinder() override { return localCap ? this : nullptr; }
  result::Status BindReadOnly(const std::string& source, const std::string& target) override {
    calls.push_back("bindro " + shown(source) + " " + shown(target));
    if (failBindReadOnlyAt) return result::Error("read-only file system");
    return {};
  }
  result::Status MakeMountPoint(const std::string& path) override {
    calls.push_back("mountpoint " + shown(path));
    return {};
  }
  result::Status Unmount(const std::string& target) override {
    calls.push_back("unmount " + shown(target));
    return {};
  }
  result::Status BindLocal(const std::string& root, const std::string& rel, bool create, const std::string& local,
                           uid_t uid, gid_t gid) override {
    calls.push_back("bindlocal " + shown(root) + " " + rel + (create ? " create " : " ") + shown(local) + " " +
                    std::to_string(uid) + ":" + std::to_string(gid));
    if (auto it = failBindLocal.find(rel); it != failBindLocal.end()) return it->second;
    return {};
  }

  // A path as the guest would see it: descriptors resolved, the root folder taken off.
  std::string shown(const std::string& path) const {
    std::string p = path;
    if (p.starts_with("/proc/self/fd/")) {
      char buf[4096];
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
      if (n > 0) p.assign(buf, static_cast<std::size_t>(n));
    }
    if (p.starts_with(root_ + "/")) return p.substr(root_.size());
    if (p == root_) return "/";
    return p;
  }

 private:
  std::string root_;
  osHost os;
};

}  // namespace nimbar::guest::run::testing
