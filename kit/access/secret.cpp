#include "kit/access/secret.h"

#include <openssl/crypto.h>

#include <cstring>
#include <ostream>
#include <utility>

namespace nimbar {

void wipeMemory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

Secret::Secret(std::span<const std::byte> bytes) : size_(bytes.size()) {
  if (size_ == 0) return;
  data_ = std::make_unique<std::byte[]>(size_);
  std::memcpy(data_.get(), bytes.data(), size_);
}

Secret::Secret(std::string_view bytes)
    : Secret(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())) {}

Secret::Secret(const Secret& other) : Secret(other.bytes()) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Secret copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::clear() noexcept {
  wipeMemory(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool Secret::operator==(const Secret& other) const noexcept {
  if (size_ != other.size_) return false;
  return size_ == 0 || CRYPTO_memcmp(data_.get(), other.data_.get(), size_) == 0;
}

std::ostream& operator<<(std::ostream& out, const Secret& secret) { return out << secret.description(); }

}  // namespace nimbar
