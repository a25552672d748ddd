// The gate every settings file's bytes pass before any key is looked at: size, UTF-8, the
// byte-order mark, the safety scan, then the tree. Refusals are findings, never exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/config_document.h"
#include "config/yaml/text_position.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar::config {

struct YAMLPass {
  static constexpr int maximumDepth = yaml_text::maximumDepth;

  class Outcome {
   public:
    static Outcome fromDocument(ConfigDocument d) { return Outcome(std::move(d)); }
    static Outcome invalid(std::vector<Diagnostic> d) { return Outcome(std::move(d)); }
    const ConfigDocument* document() const { return std::get_if<ConfigDocument>(&v_); }
    std::vector<Diagnostic> diagnostics() const {
      const auto* d = std::get_if<std::vector<Diagnostic>>(&v_);
      return d ? *d : std::vector<Diagnostic>{};
    }
    bool operator==(const Outcome&) const = default;

   private:
    explicit Outcome(std::variant<ConfigDocument, std::vector<Diagnostic>> v) : v_(std::move(v)) {}
    std::variant<ConfigDocument, std::vector<Diagnostic>> v_;
  };

  static Outcome run(std::string_view bytes, const std::string& fileURL);
  // For bytes whose read stopped past the limit: the size finding names `sizeOnDisk` (the size
  // the file had when it was read) when that is the larger count.
  static Outcome run(std::string_view bytes, const std::string& fileURL, std::optional<std::int64_t> sizeOnDisk);
  // Offset of the first byte of the first ill-formed UTF-8 sequence.
  static std::optional<std::size_t> firstInvalidUTF8(std::string_view bytes) noexcept;

  static constexpr bool isLineBreak(char32_t c) noexcept { return yaml_text::isLineBreak(c); }
  static TextPosition positionAfter(std::u32string_view scalars) noexcept { return yaml_text::positionAfter(scalars); }
  static TextPosition positionOfByte(std::size_t offset, std::string_view bytes) noexcept {
    return yaml_text::positionOfByte(offset, bytes);
  }
};

}  // namespace nimbar::config
