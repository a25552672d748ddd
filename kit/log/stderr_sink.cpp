#include "kit/log/stderr_sink.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "kit/unicode/utf8.h"

namespace nimbar::log {
namespace {

using unicode::appendEscaped;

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
