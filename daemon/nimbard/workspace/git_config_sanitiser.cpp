// The git configuration sanitiser: one forward pass over the bytes that keeps everything it does
// not take out byte for byte (comments, blank lines, CR LF line ends), and refuses a file it
// cannot read rather than guess.
#include <optional>

#include "daemon/nimbard/workspace/git_cleanup.h"
#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::daemon {
namespace {

constexpr char kNewline = '\n';
constexpr char kQuote = '"';
constexpr char kBackslash = '\\';

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isNameCharacter(char c, bool allowDot) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || (allowDot && c == '.');
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isHorizontalSpace(char32_t c) {
  return c == '\t' || c == '\r' || unicode::generalCategory(c) == unicode::GeneralCategory::spaceSeparator;
}

// Trims tabs, carriage returns and space separators from both ends of valid UTF-8.
std::string trimValue(const std::string& text) {
  std::u32string scalars = unicode::decodeUTF8(text).value_or(std::u32string());
  std::size_t a = 0;
  std::size_t b = scalars.size();
  while (a < b && isHorizontalSpace(scalars[a])) ++a;
  while (b > a && isHorizontalSpace(scalars[b - 1])) --b;
  return unicode::encodeUTF8(std::u32string_view(scalars).substr(a, b - a));
}

std::string quoted(std::string_view text) {
  std::string out(1, kQuote);
  for (const char c : text) {
    if (c == kQuote || c == kBackslash) out += kBackslash;
    out += c;
  }
  out += kQuote;
  return out;
}

std::string encode(const std::string& value) {
  const bool needsQuotes = (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                                               value.back() == '\t')) ||
                           value.find_first_of("#;\"\\\n") != std::string::npos;
  if (!needsQuotes) return value;
  std::string out(1, kQuote);
  for (const char c : value) {
    if (c == kQuote || c == kBackslash) {
      out += kBackslash;
      out += c;
    } else if (c == kNewline) {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += kQuote;
  return out;
}

bool dropsSection(const std::string& section, const std::optional<std::string>& subsection) {
  if (section == "credential" || section == "include" || section == "includeif") return true;
  if (section == "url" && subsection) return GitCleanup::stripPassword(*subsection) != *subsection;
  return false;
}

bool dropsKey(const std::string& section, const std::optional<std::string>& subsection, const std::string& key) {
  if (section == "core" && !subsection) return key == "fsmonitor" || key == "sshcommand" || key == "hookspath";
  if (section == "http") return key == "extraheader";
  if (section == "sendemail") return key == "smtppass";
  return false;
}

class ConfigParser {
 public:
  explicit ConfigParser(std::string_view bytes) : b_(bytes) {}

  std::optional<GitCleanup::Cleaned> run() {
    const std::size_t n = b_.size();
    std::size_t i = 0;
    while (i < n) {
      const std::size_t lineStart = i;
      std::size_t j = i;
      while (j < n && isBlank(b_[j])) ++j;
      if (j == n) {
        out_.append(b_.substr(lineStart));
        break;
      }
      const char c = b_[j];
      if (c == kNewline) {
        out_.append(b_.substr(lineStart, j - lineStart + 1));
        i = j + 1;
      } else if (c == '#' || c == ';') {
        const std::size_t k = std::min(b_.find(kNewline, j), n);
        out_.append(b_.substr(lineStart, k - lineStart));
        i = k;
      } else if (c == '[') {
        const auto end = header(j);
        if (!end) return std::nullopt;
        if (dropping_) {
          removed_.push_back(sectionLabel());
        } else if (rewrittenHeader_) {
          out_.append(b_.substr(lineStart, j - lineStart));
          out_ += *rewrittenHeader_;
          removed_.push_back("user information in " + sectionLabel());
        } else {
          out_.append(b_.substr(lineStart, *end - lineStart));
        }
        i = *end;
      } else {
        const auto end = statement(lineStart, j);
        if (!end) return std::nullopt;
        i = *end;
      }
    }
    return GitCleanup::Cleaned{std::move(out_), std::move(removed_)};
  }

 private:
  std::optional<std::string> safeSubsection() const {
    if (!subsection_) return std::nullopt;
    return GitCleanup::stripURLs(*subsection_);
  }
  std::string sectionLabel() const {
    std::string label = "section [" + section_;
    if (const auto safe = safeSubsection()) label += " \"" + *safe + "\"";
    return label + "]";
  }
  std::string keyLabel(const std::string& lowKey) const {
    std::string label = section_;
    if (const auto safe = safeSubsection()) label += "." + *safe;
    return label + "." + lowKey;
  }

  std::optional<std::size_t> header(std::size_t open) {
    const std::size_t n = b_.size();
    std::size_t p = open + 1;
    while (p < n && isNameCharacter(b_[p], true)) ++p;
    const std::string_view name = b_.substr(open + 1, p - open - 1);
    if (name.empty()) return std::nullopt;
    std::size_t q = p;
    while (q < n && isBlank(b_[q])) ++q;
    std::string_view sectionName = name;
    std::optional<std::string> sub;
    std::size_t test;
    if (q > p && q < n && b_[q] == kQuote) {
      std::string raw;
      std::size_t r = q + 1;
      for (;;) {
        if (r >= n || b_[r] == kNewline) return std::nullopt;
        if (b_[r] == kBackslash) {
          if (r + 1 >= n || b_[r + 1] == kNewline) return std::nullopt;
          raw += b_[r + 1];
          r += 2;
          continue;
        }
        if (b_[r] == kQuote) break;
        raw += b_[r++];
      }
      sub = unicode::replacingInvalidUTF8(raw);
      test = r + 1;
    } else {
      const std::size_t dot = name.find('.');
      if (dot != std::string_view::npos) {
        sub = std::string(name.substr(dot + 1));
        sectionName = name.substr(0, dot);
      }
      test = p;
    }
    if (test >= n || b_[test] != ']') return std::nullopt;
    section_ = asciiLower(sectionName);
    subsection_ = std::move(sub);
    dropping_ = dropsSection(section_, subsection_);
    rewrittenHeader_.reset();
    if (!dropping_ && subsection_) {
      const std::string stripped = GitCleanup::stripURLs(*subsection_);
      if (stripped != *subsection_) rewrittenHeader_ = "[" + std::string(sectionName) + " " + quoted(stripped) + "]";
    }
    return test + 1;
  }

  std::optional<std::size_t> statement(std::size_t lineStart, std::size_t k) {
    const std::size_t n = b_.size();
    std::size_t p = k;
    while (p < n && isNameCharacter(b_[p], false)) ++p;
    const std::string_view key = b_.substr(k, p - k);
    if (key.empty() || !((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z'))) return std::nullopt;
    std::size_t q = p;
    while (q < n && isBlank(b_[q])) ++q;
    std::optional<std::string> value;
    std::size_t end;
    if (q < n && b_[q] == '=') {
      auto read = readValue(q + 1);
      if (!read) return std::nullopt;
      value = std::move(read->first);
      end = read->second;
    } else {
      if (!(q == n || b_[q] == kNewline || b_[q] == '#' || b_[q] == ';')) return std::nullopt;
      end = p;
    }
    const std::string lowKey = asciiLower(key);
    if (dropping_ || dropsKey(section_, subsection_, lowKey)) {
      removed_.push_back(keyLabel(lowKey));
      return end;
    }
    if (value) {
      const std::string stripped = GitCleanup::stripURLs(*value);
      if (stripped != *value) {
        out_.append(b_.substr(lineStart, k - lineStart));
        out_.append(key);
        out_ += " = ";
        out_ += encode(stripped);
        removed_.push_back("password in " + keyLabel(lowKey));
        return end;
      }
    }
    out_.append(b_.substr(lineStart, end - lineStart));
    return end;
  }

  std::optional<std::pair<std::string, std::size_t>> readValue(std::size_t at) {
    const std::size_t n = b_.size();
    std::string buffer;
    bool inQuotes = false;
    std::size_t i = at;
    while (i < n) {
      const char c = b_[i];
      if (c == kBackslash) {
        if (i + 1 >= n) return std::nullopt;
        const char d = b_[i + 1];
        if (d == kNewline) {
          i += 2;
          continue;
        }
        if (d == '\r' && i + 2 < n && b_[i + 2] == kNewline) {
          i += 3;
          continue;
        }
        if (d == 'n') {
          buffer += '\n';
        } else if (d == 't') {
          buffer += '\t';
        } else if (d == 'b') {
          buffer += '\b';
        } else if (d == kQuote || d == kBackslash) {
          buffer += d;
        } else {
          return std::nullopt;
        }
        i += 2;
        continue;
      }
      if (c == kNewline) {
        if (inQuotes) return std::nullopt;
        break;
      }
      if (c == kQuote) {
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      if ((c == '#' || c == ';') && !inQuotes) break;
      buffer += c;
      ++i;
    }
    if (inQuotes) return std::nullopt;
    return std::make_pair(trimValue(unicode::replacingInvalidUTF8(buffer)), i);
  }

  std::string_view b_;
  std::string out_;
  std::vector<std::string> removed_;
  std::string section_;
  std::optional<std::string> subsection_;
  bool dropping_ = false;
  std::optional<std::string> rewrittenHeader_;
};

}  // namespace

std::optional<GitCleanup::Cleaned> GitCleanup::cleanConfig(std::string_view bytes) { return ConfigParser(bytes).run(); }

std::optional<std::pair<std::string, std::vector<std::string>>> GitCleanup::cleanConfigText(std::string_view text) {
  auto cleaned = cleanConfig(text);
  if (!cleaned) return std::nullopt;
  return std::make_pair(unicode::replacingInvalidUTF8(cleaned->data), std::move(cleaned->removed));
}

}  // namespace nimbar::daemon
