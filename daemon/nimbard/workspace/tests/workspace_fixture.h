// A temporary folder with helpers to build trees and read them back, for the workspace tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/io/unique_fd.h"

namespace nimbar::daemon::testing {

namespace fs = std::filesystem;

inline int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbar-ws-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Tests leave read-only folders behind on purpose.
    for (const auto& e : fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied))
      if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0700);
    ::chmod(dir_.c_str(), 0700);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path path(const std::string& rel) const { return dir_ / rel; }
  fs::path write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    {
      std::ofstream out(p, std::ios::binary);
      out << bytes;
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
  fs::path mkdir(const std::string& rel) {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  void link(const std::string& target, const std::string& rel) {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / rel).c_str()), 0);
  }
  void fifo(const std::string& rel) { ASSERT_EQ(::mkfifo((dir_ / rel).c_str(), 0644), 0); }
  void socketAt(const std::string& rel) {
    const UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = (dir_ / rel).string();
    ASSERT_LT(p.size(), sizeof addr.sun_path);
    std::copy(p.begin(), p.end(), addr.sun_path);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  UniqueFd open(const std::string& rel) const {
    UniqueFd fd(::open((dir_ / rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << rel;
    return fd;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static struct stat lstatOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat((dir_ / rel).c_str(), &st) == 0;
  }

  fs::path dir_;
};

}  // namespace nimbar::daemon::testing
