// The one error value of the system: a code from a closed set, a sentence for the user and, for
// configuration failures only, the diagnostics behind it. It is thrown through every layer and
// crosses from the daemon to the app as JSON (`error_json.h`), which only that crossing needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/enum_table.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar {

class NimbarError : public std::exception {
 public:
  enum class Code : std::uint8_t {
    notFound,
    invalidState,
    capacity,
    imageMissing,
    imageBuildFailed,
    configInvalid,  // the only code that carries diagnostics
    credentialMissing,
    shareRefused,
    conflict,
    internal,
  };

  // An error without diagnostics; the only way to make one of a code other than configInvalid.
  NimbarError(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  // A configuration failure: the diagnostics as given (order and duplicates kept) and the given
  // message, or the summary of the diagnostics when no message is given.
  static NimbarError configInvalid(std::vector<Diagnostic> diagnostics, std::optional<std::string> message = std::nullopt);

  // "The configuration is not valid: 1 error, 2 warnings."
  static std::string defaultConfigMessage(const std::vector<Diagnostic>& diagnostics);

  Code code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::vector<Diagnostic>& diagnostics() const noexcept { return diagnostics_; }

  // What the user is shown: the message alone.
  const std::string& errorDescription() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The message, then each diagnostic rendered against the current user's home folder, one
  // block per diagnostic, joined by line feeds.
  std::string description() const;

  bool operator==(const NimbarError& other) const {
    return code_ == other.code_ && message_ == other.message_ && diagnostics_ == other.diagnostics_;
  }

  std::size_t hash() const;

 private:
  NimbarError(Code code, std::string message, std::vector<Diagnostic> diagnostics)
      : code_(code), message_(std::move(message)), diagnostics_(std::move(diagnostics)) {}

  // Reading the JSON form rebuilds errors of any code with what they carried.
  friend struct NimbarErrorReader;

  Code code_;
  std::string message_;
  std::vector<Diagnostic> diagnostics_;
};

constexpr auto enumOf(std::type_identity<NimbarError::Code>) {
  using enum NimbarError::Code;
  return codec::enumeration<NimbarError::Code>("Code", {
      {notFound, "notFound"},
      {invalidState, "invalidState"},
      {capacity, "capacity"},
      {imageMissing, "imageMissing"},
      {imageBuildFailed, "imageBuildFailed"},
      {configInvalid, "configInvalid"},
      {credentialMissing, "credentialMissing"},
      {shareRefused, "shareRefused"},
      {conflict, "conflict"},
      {internal, "internal"},
  });
}

// Prints `description()`.
std::ostream& operator<<(std::ostream& out, const NimbarError& error);

}  // namespace nimbar

template <>
struct std::hash<nimbar::NimbarError> {
  std::size_t operator()(const nimbar::NimbarError& e) const { return e.hash(); }
};
