#include "config/validation/gate_key_pattern.h"

#include <cstdio>
#include <cstdlib>

namespace nimbar::config {
namespace {

[[noreturn]] void refuse(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

GateKeyPattern::GateKeyPattern(std::string_view text) {
  for (std::string_view piece : split(text, ".")) {
    std::size_t indices = 0;
    while (piece.ends_with("[*]")) {
      piece.remove_suffix(3);
      ++indices;
    }
    if (piece.empty()) refuse("empty step in pattern ", text);
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') {
      const auto parts = split(piece.substr(1, piece.size() - 2), " other than ");
      if (parts.size() > 2) refuse("bad placeholder in pattern ", text);
      AnyKey any;
      if (parts.size() == 2)
        for (auto name : split(parts[1], ", "))
          if (!name.empty()) any.except.emplace(name);
      steps_.emplace_back(std::move(any));
    } else {
      if (piece.find_first_of("<>[]*\"\\") != std::string_view::npos) refuse("bad key in pattern ", text);
      steps_.emplace_back(Key{std::string(piece)});
    }
    for (std::size_t i = 0; i < indices; ++i) steps_.emplace_back(AnyIndex{});
  }
}

bool GateKeyPattern::matches(const KeyPath& path) const {
  const auto& components = path.components();
  if (components.size() != steps_.size()) return false;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const auto& c = components[i];
    const bool fits = std::visit(
        [&](const auto& step) {
          using T = std::decay_t<decltype(step)>;
          if constexpr (std::is_same_v<T, Key>) return c.isKey() && c.keyText() == step.text;
          else if constexpr (std::is_same_v<T, AnyKey>) return c.isKey() && !step.except.contains(c.keyText());
          else return c.isIndex();
        },
        steps_[i]);
    if (!fits) return false;
  }
  return true;
}

}  // namespace nimbar::config
