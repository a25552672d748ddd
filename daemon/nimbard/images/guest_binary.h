// The guest agent program that goes into images, known by the SHA-256 of its file and the app
// version it ships with.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nimbar::daemon {

class GuestBinary {
 public:
  // Throws NimbarError (internal): "The guest binary needs an app version." or "The guest binary
  // digest \"<text>\" is not a SHA-256."
  GuestBinary(std::string appVersion, std::string sha256);

  // The digest of the file read in 1 MiB pieces; throws NimbarError (notFound) "Cannot read
  // <path>: <reason>" when it cannot be opened or read.
  static std::string sha256OfFile(const std::filesystem::path& path);
  static GuestBinary read(const std::filesystem::path& path, std::string_view appVersion);

  const std::string& appVersion() const noexcept { return appVersion_; }
  const std::string& sha256() const noexcept { return sha256_; }
  // "<appVersion>+<first 12 digits of the digest>".
  std::string version() const { return appVersion_ + "+" + sha256_.substr(0, 12); }

  bool operator==(const GuestBinary&) const = default;

 private:
  std::string appVersion_;
  std::string sha256_;
};

}  // namespace nimbar::daemon
