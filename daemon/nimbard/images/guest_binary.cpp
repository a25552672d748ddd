#include "daemon/nimbard/images/guest_binary.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/nimbard/images/error_text.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/unique_fd.h"

namespace nimbar::daemon {
namespace {

[[noreturn]] void cannotRead(const std::filesystem::path& path, int error) {
  throw NimbarError(NimbarError::Code::notFound, "Cannot read " + path.string() + ": " + images::errorText(error));
}

}  // namespace

GuestBinary::GuestBinary(std::string appVersion, std::string sha256)
    : appVersion_(std::move(appVersion)), sha256_(std::move(sha256)) {
  if (appVersion_.empty()) throw NimbarError(NimbarError::Code::internal, "The guest binary needs an app version.");
  if (!ContentHash::isSHA256Hex(sha256_))
    throw NimbarError(NimbarError::Code::internal, "The guest binary digest \"" + sha256_ + "\" is not a SHA-256.");
}

std::string GuestBinary::sha256OfFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) cannotRead(path, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw NimbarError(NimbarError::Code::internal, "SHA-256 is not available.");
  std::vector<unsigned char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      cannotRead(path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

GuestBinary GuestBinary::read(const std::filesystem::path& path, std::string_view appVersion) {
  std::string digest = sha256OfFile(path);
  return GuestBinary(std::string(appVersion), std::move(digest));
}

}  // namespace nimbar::daemon
