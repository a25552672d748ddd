// Checks run on a guest message once it is built: before it is written and after it is read.
// Every refusal names the checker's context and the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/guest/guest_protocol.h"

namespace nimbar {

struct ConfigureRun;
struct RunSystemFile;
struct RunContextFile;
struct ManifestPackage;
struct ManifestEntry;
struct ManifestSetuidFile;

class WireCheck {
 public:
  // Character classes; letters and digits are ASCII only.
  enum class Characters : std::uint8_t {
    identifier,
    word,
    visibleASCII,
    singleLine,
    multiLine,
    noNUL,
    environmentName,
    absolutePath,
    cleanAbsolutePath,
    cleanRelativePath,
    userName,
    contextId,
  };

  explicit WireCheck(std::string context) : context_(std::move(context)) {}
  const std::string& context() const noexcept { return context_; }

  // True when the whole text belongs to the class. Text that is not UTF-8 belongs to none.
  static bool allowed(std::string_view text, Characters characters);
  // The parts of a path after its first character, split at every "/", empty parts kept.
  static std::vector<std::string_view> components(std::string_view path);
  // A byte "0" to "7".
  static constexpr bool isOctalDigit(char c) noexcept { return c >= '0' && c <= '7'; }

  void integer(std::int64_t value, std::string_view name, ClosedRange range) const;
  void string(std::string_view value, std::string_view name, Characters characters, std::int64_t limit,
              bool allowEmpty = false) const;
  void count(std::size_t entries, std::string_view name, std::int64_t limit) const;
  void literal(std::string_view value, std::string_view name, std::string_view expected) const;

  void persist(std::span<const std::string> entries) const;
  void volumes(const ConfigureRun& message) const;
  void forwardPorts(const ConfigureRun& message) const;
  void systemFiles(std::span<const RunSystemFile> files) const;
  void contextFiles(std::span<const RunContextFile> files) const;
  void configureRun(const ConfigureRun& message) const;

  void package(const ManifestPackage& package, std::string_view name) const;
  void entry(const ManifestEntry& entry, std::string_view name) const;
  void setuidFile(const ManifestSetuidFile& file, std::string_view name) const;

  [[noreturn]] void refuse(std::string_view detail) const;

 private:
  std::string context_;
};

}  // namespace nimbar
