#include "kit/access/sign_in_token_reader.h"

#include <cstring>

namespace nimbar {

namespace {
constexpr bool isTokenByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}
constexpr unsigned char kEsc = 0x1B;
}  // namespace

SignInTokenReader::SignInTokenReader(std::string_view tokenPrefix)
    : prefix_(tokenPrefix),
      run_(std::make_unique<std::byte[]>(capacity)),
      best_(std::make_unique<std::byte[]>(capacity)) {}

SignInTokenReader::~SignInTokenReader() { clear(); }

std::optional<Secret> SignInTokenReader::feed(std::span<const std::byte> bytes) {
  bool better = false;
  for (const std::byte b : bytes) better = handle(b) || better;
  if (!better) return std::nullopt;
  return token();
}

std::optional<Secret> SignInTokenReader::finish() {
  if (!endRun()) return std::nullopt;
  return token();
}

std::optional<Secret> SignInTokenReader::token() const {
  if (bestCount_ == 0) return std::nullopt;
  return Secret(std::span<const std::byte>(best_.get(), bestCount_));
}

void SignInTokenReader::clear() noexcept {
  wipeMemory(run_.get(), capacity);
  wipeMemory(best_.get(), capacity);
  runCount_ = 0;
  bestCount_ = 0;
  stringBytes_ = 0;
  overflow_ = false;
  escape_ = Escape::ground;
}

std::string SignInTokenReader::storageForTests() const {
  std::string out(reinterpret_cast<const char*>(run_.get()), capacity);
  out.append(reinterpret_cast<const char*>(best_.get()), capacity);
  return out;
}

bool SignInTokenReader::endRun() noexcept {
  bool better = false;
  const bool isToken = !overflow_ && !prefix_.empty() && runCount_ >= prefix_.size() + minimumAfterPrefix &&
                       std::memcmp(run_.get(), prefix_.data(), prefix_.size()) == 0;
  if (isToken && runCount_ > bestCount_) {
    wipeMemory(best_.get(), bestCount_);
    std::memcpy(best_.get(), run_.get(), runCount_);
    bestCount_ = runCount_;
    better = true;
  }
  wipeMemory(run_.get(), runCount_);
  runCount_ = 0;
  overflow_ = false;
  return better;
}

bool SignInTokenReader::handle(std::byte byte) noexcept {
  const auto c = static_cast<unsigned char>(byte);
  switch (escape_) {
    case Escape::ground:
      if (c == kEsc) {
        escape_ = Escape::esc;
      } else if (isTokenByte(c)) {
        if (runCount_ < capacity) {
          run_[runCount_++] = byte;
        } else {
          overflow_ = true;
        }
      } else if (c == 0x0D || c == 0x7F || (c < 0x20 && c != 0x09 && c != 0x0A)) {
        // Carriage returns and other controls come with line redraws: the run goes on.
      } else {
        return endRun();
      }
      return false;
    case Escape::esc:
      if (c == '[') {
        escape_ = Escape::csi;
      } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
        stringBytes_ = 0;
        escape_ = Escape::string;
      } else if (c >= 0x20 && c <= 0x2F) {
        escape_ = Escape::escIntermediate;
      } else if (c == kEsc) {
        escape_ = Escape::esc;
      } else {
        escape_ = Escape::ground;
      }
      return false;
    case Escape::escIntermediate:
      if (!(c >= 0x20 && c <= 0x2F)) escape_ = Escape::ground;
      return false;
    case Escape::csi:
      if ((c >= 'A' && c <= 'H') || c == 'd' || c == 'f') {
        escape_ = Escape::ground;
        return endRun();
      }
      if (c >= 0x40 && c <= 0x7E) {
        escape_ = Escape::ground;  // colours, erasing: the run goes on
      } else if (c >= 0x20 && c <= 0x3F) {
        // parameters and intermediates
      } else if (c == kEsc) {
        escape_ = Escape::esc;
      } else {
        escape_ = Escape::ground;
      }
      return false;
    case Escape::string:
      if (c == 0x07) {
        escape_ = Escape::ground;
      } else if (c == kEsc) {
        escape_ = Escape::stringEsc;
      } else if (++stringBytes_ > capacity) {
        escape_ = Escape::ground;
      }
      return false;
    case Escape::stringEsc:
      if (c == '\\') {
        escape_ = Escape::ground;
        return false;
      }
      escape_ = Escape::esc;
      return handle(byte);
  }
  return false;
}

}  // namespace nimbar
