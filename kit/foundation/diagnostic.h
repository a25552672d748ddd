// One problem found in a settings file: where it is, what is wrong, what to do about it and how
// serious it is. Configuration reading and validation build these; they travel inside a
// configInvalid NimbarError and as plain lists in daemon replies, and are shown to the user as
// compiler-style lines by `render`. Their JSON form is in `error_json.h`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kit/codec/enum_table.h"

namespace nimbar {

struct Diagnostic {
  enum class Severity : std::uint8_t { error, warning };
  // How the key path joins the problem phrase: "a.b: bad value" or "a.b is unknown".
  enum class KeyPathRole : std::uint8_t { label, subject };

  // Indentation of the hint line under the diagnostic.
  static constexpr std::string_view hintIndent = "  ";

  Diagnostic() = default;
  // Nothing is checked or changed: odd lines and columns and empty texts are kept as given.
  Diagnostic(std::string file, std::int64_t atLine, std::int64_t atColumn, std::string key, std::string what,
             std::optional<std::string> advice = std::nullopt, std::optional<std::int64_t> related = std::nullopt,
             Severity level = Severity::error, KeyPathRole role = KeyPathRole::label)
      : filePath(std::move(file)),
        line(atLine),
        column(atColumn),
        keyPath(std::move(key)),
        problem(std::move(what)),
        hint(std::move(advice)),
        relatedLine(related),
        severity(level),
        keyPathRole(role) {}

  std::string filePath;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string keyPath;                      // empty when no single key is concerned
  std::string problem;                      // lower-case phrase without a closing full stop
  std::optional<std::string> hint;          // may be absent
  std::optional<std::int64_t> relatedLine;  // may be absent
  Severity severity = Severity::error;
  KeyPathRole keyPathRole = KeyPathRole::label;

  bool operator==(const Diagnostic&) const = default;

  // "{path}:{line}:{column}: {severity}: {body}[ (line R)]", then "\n  hint: H" when a hint is
  // present; no line feed at the end.
  std::string render(std::string_view homeFolder) const;
  std::string render() const;  // with the current user's home folder

  // `path` shortened to "~/..." when it lies in `homeFolder`. Only the home folder is tidied
  // (trailing slashes dropped); the path itself is never normalised.
  static std::string displayPath(std::string_view path, std::string_view homeFolder);
};

// The current user's home folder: $HOME when set and not empty, else the password database's
// entry for the real user id, else an empty text.
std::string currentHomeFolder();

constexpr auto enumOf(std::type_identity<Diagnostic::Severity>) {
  using enum Diagnostic::Severity;
  return codec::enumeration<Diagnostic::Severity>("Severity", {{error, "error"}, {warning, "warning"}});
}

constexpr auto enumOf(std::type_identity<Diagnostic::KeyPathRole>) {
  using enum Diagnostic::KeyPathRole;
  return codec::enumeration<Diagnostic::KeyPathRole>("KeyPathRole", {{label, "label"}, {subject, "subject"}});
}

// Equal diagnostics hash equally, whether or not their JSON form is in sight.
std::size_t ownHash(const Diagnostic& d);

}  // namespace nimbar

template <>
struct std::hash<nimbar::Diagnostic> {
  std::size_t operator()(const nimbar::Diagnostic& d) const { return nimbar::ownHash(d); }
};
