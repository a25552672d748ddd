// SignInTokenReader scans a sign-in command's terminal output and keeps the longest run of token
// bytes (A-Z a-z 0-9 - _) that begins with the vendor's token prefix. Colour and other in-line
// escape sequences and carriage returns do not end a run; separators, cursor movement and line
// feeds do; control strings (window titles) are skipped whole. The reader works in two fixed
// buffers, wiped whenever their content is no longer needed. Not synchronised.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/access/secret.h"

namespace nimbar {

class SignInTokenReader {
 public:
  static constexpr std::size_t minimumAfterPrefix = 20;
  static constexpr std::size_t capacity = 4096;

  explicit SignInTokenReader(std::string_view tokenPrefix);
  SignInTokenReader(const SignInTokenReader&) = delete;
  SignInTokenReader& operator=(const SignInTokenReader&) = delete;
  ~SignInTokenReader();

  // A copy of the best token when a byte of `bytes` completed a better one, else none.
  std::optional<Secret> feed(std::span<const std::byte> bytes);
  // Ends the current run as a separator would; a copy of the best token when that made a better one.
  std::optional<Secret> finish();

  bool hasToken() const noexcept { return bestCount_ > 0; }
  std::optional<Secret> token() const;
  std::size_t bufferedCount() const noexcept { return runCount_ + bestCount_; }

  // Wipes both buffers whole and starts over with the same prefix.
  void clear() noexcept;

  // Both buffers whole (run, then best), to check that they were wiped.
  std::string storageForTests() const;

  static constexpr std::string_view description() { return "SignInTokenReader"; }

 private:
  enum class Escape { ground, esc, escIntermediate, csi, string, stringEsc };

  // True when the run's end completed a better token.
  bool endRun() noexcept;
  bool handle(std::byte b) noexcept;

  std::string prefix_;
  std::unique_ptr<std::byte[]> run_;
  std::unique_ptr<std::byte[]> best_;
  std::size_t runCount_ = 0;
  std::size_t bestCount_ = 0;
  bool overflow_ = false;
  Escape escape_ = Escape::ground;
  std::size_t stringBytes_ = 0;
};

}  // namespace nimbar
