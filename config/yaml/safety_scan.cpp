#include "config/yaml/safety_scan.h"

#include <string>
#include <utility>
#include <vector>

#include "config/yaml/text_position.h"

namespace nimbar::config {
namespace {

bool isBlank(char32_t c) noexcept { return c == U' ' || c == U'\t'; }
bool isFlowIndicator(char32_t c) noexcept { return c == U',' || c == U'[' || c == U']' || c == U'{' || c == U'}'; }
bool isAnchorCharacter(char32_t c) noexcept {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-';
}
bool isDocumentMarker(std::u32string_view line) noexcept {
  if (line.size() < 3) return false;
  const auto head = line.substr(0, 3);
  if (head != U"---" && head != U"...") return false;
  return line.size() == 3 || isBlank(line[3]);
}

// The decoded text in one buffer, and where each line of it starts and ends (line breaks left
// out), so a line costs no allocation of its own.
struct Lines {
  std::u32string scalars;
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  std::u32string_view line(std::size_t i) const {
    return std::u32string_view(scalars).substr(bounds[i].first, bounds[i].second - bounds[i].first);
  }
};

Lines linesOf(std::string_view text) {
  Lines lines;
  lines.scalars.reserve(text.size());
  lines.bounds.emplace_back(0, 0);
  char32_t previous = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = yaml_text::nextScalarLenient(text, pos);
    if (yaml_text::isLineBreak(c)) {
      if (!(c == U'\n' && previous == U'\r')) lines.bounds.emplace_back(lines.scalars.size(), lines.scalars.size());
    } else {
      lines.scalars.push_back(c);
      lines.bounds.back().second = lines.scalars.size();
    }
    previous = c;
  }
  return lines;
}

}  // namespace

std::vector<YAMLSafetyScan::Finding> YAMLSafetyScan::scan(std::string_view text) {
  YAMLSafetyScan scan;
  const auto lines = linesOf(text);
  for (std::size_t i = 0; i < lines.bounds.size(); ++i) scan.scanLine(static_cast<std::int64_t>(i) + 1, lines.line(i));
  return std::move(scan.findings_);
}

void YAMLSafetyScan::structure(std::int64_t column, std::int64_t line) {
  while (!blockIndents_.empty() && blockIndents_.back() > column) blockIndents_.pop_back();
  if (blockIndents_.empty() || blockIndents_.back() != column) blockIndents_.push_back(column);
  checkDepth(line, column + 1);
}

void YAMLSafetyScan::checkDepth(std::int64_t line, std::int64_t column) {
  if (reportedDepth_) return;
  if (static_cast<std::int64_t>(blockIndents_.size()) + flowDepth_ > yaml_text::maximumDepth) {
    reportedDepth_ = true;
    findings_.push_back({line, column, Finding::Kind::tooDeep, {}});
  }
}

void YAMLSafetyScan::scanLine(std::int64_t number, std::u32string_view line) {
  const std::size_t n = line.size();
  std::size_t indentation = 0;
  while (indentation < n && line[indentation] == U' ') ++indentation;
  bool blank = true;
  for (char32_t c : line) blank = blank && isBlank(c);
  const auto indent = static_cast<std::int64_t>(indentation);

  if (!quote_ && flowDepth_ == 0 && blockScalar_) {
    if (blank) return;
    if (indent > blockScalar_->parent && (!blockScalar_->content || indent >= *blockScalar_->content)) {
      if (!blockScalar_->content) blockScalar_->content = indent;
      return;
    }
    blockScalar_.reset();
  }

  State state = State::nodeStart;
  if (!quote_ && carried_ == State::plain) {
    const std::int64_t deepest = blockIndents_.empty() ? -1 : blockIndents_.back();
    const bool continues = flowDepth_ > 0 || (indent > deepest && !(indentation < n && line[indentation] == U'#') &&
                                               !isDocumentMarker(line));
    if (continues) state = State::plain;
  }
  carried_ = State::nodeStart;
  if (!quote_ && flowDepth_ == 0 && state == State::nodeStart && n > 0 && line[0] == U'%') return;

  std::int64_t nodeColumn = indent;
  std::int64_t holderColumn = indent;
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = line[i];
    const std::optional<char32_t> next = i + 1 < n ? std::optional<char32_t>(line[i + 1]) : std::nullopt;
    const bool nextBlankOrEnd = !next || isBlank(*next);
    const auto column = static_cast<std::int64_t>(i);
    if (quote_) {
      if (*quote_ == U'\'' && c == U'\'') {
        if (next == U'\'') {
          i += 2;
        } else {
          quote_.reset();
          state = State::afterToken;
          ++i;
        }
      } else if (*quote_ == U'"' && c == U'\\') {
        i += 2;
      } else if (*quote_ == U'"' && c == U'"') {
        quote_.reset();
        state = State::afterToken;
        ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (state == State::nodeStart) {
      if (isBlank(c)) {
        ++i;
      } else if (c == U'#') {
        carried_ = State::nodeStart;
        return;
      } else if (i == 0 && flowDepth_ == 0 && isDocumentMarker(line)) {
        i += 3;
      } else if ((c == U'&' || c == U'*') && next && isAnchorCharacter(*next)) {
        std::size_t end = i + 1;
        while (end < n && isAnchorCharacter(line[end])) ++end;
        std::string name;
        for (std::size_t k = i + 1; k < end; ++k) name.push_back(static_cast<char>(line[k]));
        findings_.push_back({number, column + 1, c == U'&' ? Finding::Kind::anchor : Finding::Kind::alias, std::move(name)});
        i = end;
      } else if (c == U'!') {
        ++i;
        while (i < n && !isBlank(line[i]) && !(flowDepth_ > 0 && isFlowIndicator(line[i]))) ++i;
      } else if (c == U'\'' || c == U'"') {
        quote_ = c;
        nodeColumn = column;
        ++i;
      } else if (c == U'[' || c == U'{') {
        if (flowDepth_ == 0) nodeColumn = column;
        ++flowDepth_;
        checkDepth(number, column + 1);
        ++i;
      } else if (flowDepth_ > 0 && (c == U']' || c == U'}')) {
        --flowDepth_;
        state = State::afterToken;
        ++i;
      } else if (flowDepth_ > 0 && c == U',') {
        ++i;
      } else if ((c == U'-' || c == U'?') && nextBlankOrEnd) {
        if (flowDepth_ == 0) {
          structure(column, number);
          holderColumn = column;
        }
        ++i;
      } else if (c == U':' && (nextBlankOrEnd || (flowDepth_ > 0 && isFlowIndicator(*next)))) {
        ++i;
      } else if (flowDepth_ == 0 && (c == U'|' || c == U'>')) {
        blockScalar_ = BlockScalar{holderColumn, std::nullopt};
        carried_ = State::nodeStart;
        return;
      } else {
        nodeColumn = column;
        state = State::plain;
        ++i;
      }
      continue;
    }
    // plain or afterToken. After a closed quote or flow collection a ":" is a mapping value even
    // without a blank behind it, as in {"a":1}.
    if (c == U':' && (nextBlankOrEnd || state == State::afterToken || (flowDepth_ > 0 && isFlowIndicator(*next)))) {
      if (flowDepth_ == 0) {
        structure(nodeColumn, number);
        holderColumn = nodeColumn;
      }
      state = State::nodeStart;
      ++i;
      continue;
    }
    if (c == U'#' && (state == State::afterToken || i == 0 || isBlank(line[i - 1]))) {
      carried_ = State::afterToken;
      return;
    }
    if (flowDepth_ > 0 && c == U',') {
      state = State::nodeStart;
      ++i;
    } else if (flowDepth_ > 0 && (c == U'[' || c == U'{')) {
      ++flowDepth_;
      checkDepth(number, column + 1);
      state = State::nodeStart;
      ++i;
    } else if (flowDepth_ > 0 && (c == U']' || c == U'}')) {
      --flowDepth_;
      state = State::afterToken;
      ++i;
    } else if (state == State::afterToken && !isBlank(c)) {
      state = State::plain;
      ++i;
    } else {
      ++i;
    }
  }
  carried_ = state == State::plain ? State::plain : State::nodeStart;
}

Diagnostic YAMLSafetyScan::Finding::diagnostic(const std::string& file) const {
  static constexpr std::string_view refused = "\" is not allowed; anchors and aliases are refused";
  static constexpr std::string_view fullHint = "write the value out in full, or quote the text if it is a string";
  switch (kind) {
    case Kind::anchor:
      return Diagnostic(file, line, column, "", "anchor \"&" + name + std::string(refused), std::string(fullHint));
    case Kind::alias:
      return Diagnostic(file, line, column, "", "alias \"*" + name + std::string(refused), std::string(fullHint));
    case Kind::tooDeep:
      break;
  }
  return Diagnostic(file, line, column, "", "mappings and sequences nest deeper than 64 levels", "flatten the structure");
}

}  // namespace nimbar::config
