#include "kit/log/stderr_sink.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "kit/unicode/utf8.h"

namespace nimbar::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view text, bool escapeQuote = false) {
  while (!text.empty()) {
    const std::size_t valid = unicode::firstInvalidUTF8(text).value_or(text.size());
    for (const char ch : text.substr(0, valid)) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"' && escapeQuote) {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(ch);
      }
    }
    if (valid == text.size()) break;
    const auto bad = static_cast<unsigned char>(text[valid]);
    out += "\\x";
    out.push_back(kHex[bad >> 4]);
    out.push_back(kHex[bad & 0xF]);
    text.remove_prefix(valid + 1);
  }
}

bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char c : value)
    if (c == ' ' || c == '"' || c == '=') return true;
  return false;
}

}  // namespace

std::string formatLine(const Record& record, std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const auto milli = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char stamp[40];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line(stamp, n);
  line.push_back('.');
  line.push_back(static_cast<char>('0' + milli / 100));
  line.push_back(static_cast<char>('0' + milli / 10 % 10));
  line.push_back(static_cast<char>('0' + milli % 10));
  line += "Z ";
  line += levelText(record.level);
  line.push_back(' ');
  appendEscaped(line, record.subsystem);
  line.push_back('/');
  appendEscaped(line, record.category);
  line += ": ";
  appendEscaped(line, record.message);
  for (const auto& f : record.fields) {
    line.push_back(' ');
    appendEscaped(line, f.key);
    line.push_back('=');
    if (needsQuotes(f.value)) {
      line.push_back('"');
      appendEscaped(line, f.value, true);
      line.push_back('"');
    } else {
      appendEscaped(line, f.value);
    }
  }
  line.push_back('\n');
  return line;
}

bool writeWhole(int fd, std::string_view line) noexcept {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void StderrSink::write(const Record& record) noexcept {
  try {
    // Nowhere left to report a failed write to standard error.
    (void)writeWhole(fd_, formatLine(record, std::chrono::system_clock::now()));
  } catch (...) {
    // Formatting ran out of memory; the line is lost and there is no channel left to say so.
  }
}

}  // namespace nimbar::log
