// Secret: bytes that must never be shown or left behind in memory (a credential's secret, a
// sign-in token, terminal output that may hold one). Its text form is a mask; its memory is
// wiped when it is destroyed, reassigned or moved from. Every copy is explicit and owned.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nimbar {

// Overwrites memory in a way the compiler may not optimise away.
void wipeMemory(void* data, std::size_t size) noexcept;

class Secret {
 public:
  static constexpr std::string_view mask = "<secret>";

  Secret() noexcept = default;
  explicit Secret(std::span<const std::byte> bytes);
  explicit Secret(std::string_view bytes);
  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Explicit access for the one place that must use the bytes; never log what it returns.
  std::span<const std::byte> bytes() const noexcept { return {data_.get(), size_}; }
  std::string_view exposeText() const noexcept { return {reinterpret_cast<const char*>(data_.get()), size_}; }

  // Wipes and empties.
  void clear() noexcept;

  // Compares without an early exit, so timing does not tell how much matched.
  bool operator==(const Secret& other) const noexcept;

  std::string_view description() const noexcept { return mask; }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& out, const Secret& secret);

}  // namespace nimbar
