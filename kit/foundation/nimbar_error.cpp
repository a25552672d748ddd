#include "kit/foundation/nimbar_error.h"

#include <algorithm>
#include <ostream>

#include "kit/codec/record.h"

namespace nimbar {

NimbarError NimbarError::configInvalid(std::vector<Diagnostic> diagnostics, std::optional<std::string> message) {
  std::string text = message ? std::move(*message) : defaultConfigMessage(diagnostics);
  return NimbarError(Code::configInvalid, std::move(text), std::move(diagnostics));
}

std::string NimbarError::defaultConfigMessage(const std::vector<Diagnostic>& diagnostics) {
  const auto errors = static_cast<std::size_t>(std::count_if(
      diagnostics.begin(), diagnostics.end(), [](const Diagnostic& d) { return d.severity == Diagnostic::Severity::error; }));
  const std::size_t warnings = diagnostics.size() - errors;
  if (errors == 0 && warnings == 0) return "The configuration is not valid.";

  std::string out = "The configuration is not valid: ";
  if (errors > 0) out += errors == 1 ? "1 error" : std::to_string(errors) + " errors";
  if (warnings > 0) {
    if (errors > 0) out += ", ";
    out += warnings == 1 ? "1 warning" : std::to_string(warnings) + " warnings";
  }
  out += '.';
  return out;
}

std::string NimbarError::description() const {
  if (diagnostics_.empty()) return message_;
  const std::string home = currentHomeFolder();
  std::string out = message_;
  for (const auto& d : diagnostics_) {
    out += '\n';
    out += d.render(home);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const NimbarError& error) { return out << error.description(); }

std::size_t NimbarError::hash() const {
  std::size_t h = codec::hashOf(code_);
  h = codec::hashMix(h, std::hash<std::string>{}(message_));
  return codec::hashMix(h, codec::hashOf(diagnostics_));
}

}  // namespace nimbar
