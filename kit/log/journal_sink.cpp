#include "kit/log/journal_sink.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>

#if NIMBAR_HAVE_LIBSYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace nimbar::log {
namespace {

constexpr std::string_view kSocket = "/run/systemd/journal/socket";

int priority(Level level) noexcept {
  switch (level) {
    case Level::debug: return 7;         // LOG_DEBUG
    case Level::info: return 6;          // LOG_INFO
    case Level::defaultLevel: return 5;  // LOG_NOTICE
    case Level::error: return 3;         // LOG_ERR
    case Level::fault: return 2;         // LOG_CRIT
  }
  return 5;
}

bool reserved(std::string_view name) {
  for (const std::string_view own : {"MESSAGE", "PRIORITY", "SUBSYSTEM", "CATEGORY", "SYSLOG_IDENTIFIER"})
    if (name == own) return true;
  return false;
}

}  // namespace

bool journalAvailable() noexcept {
#if NIMBAR_HAVE_LIBSYSTEMD
  struct stat st{};
  return ::stat(kSocket.data(), &st) == 0 && S_ISSOCK(st.st_mode);
#else
  (void)kSocket;
  return false;
#endif
}

std::string journalFieldName(std::string_view key) {
  std::string name;
  for (const char c : key) {
    if (c >= 'a' && c <= 'z') name.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name.push_back(c);
    else name.push_back('_');
  }
  // Names beginning with "_" are the journal's own trusted fields; a digit may not begin one.
  if (name.empty() || name[0] == '_' || (name[0] >= '0' && name[0] <= '9') || reserved(name)) name.insert(0, "FIELD_");
  if (name.size() > 64) name.resize(64);
  return name;
}

std::vector<std::string> journalFields(const Record& record, std::string_view identifier) {
  std::vector<std::string> items;
  items.reserve(5 + record.fields.size());
  items.push_back("MESSAGE=" + record.message);
  items.push_back("PRIORITY=" + std::to_string(priority(record.level)));
  items.push_back("SUBSYSTEM=" + record.subsystem);
  items.push_back("CATEGORY=" + record.category);
  items.push_back("SYSLOG_IDENTIFIER=" + std::string(identifier));
  for (const auto& f : record.fields) items.push_back(journalFieldName(f.key) + "=" + f.value);
  return items;
}

void JournalSink::write(const Record& record) noexcept {
#if NIMBAR_HAVE_LIBSYSTEMD
  try {
    const auto items = journalFields(record, program_invocation_short_name);
    std::vector<iovec> iov;
    iov.reserve(items.size());
    for (const auto& item : items) iov.push_back(iovec{const_cast<char*>(item.data()), item.size()});
    if (sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0) return;
  } catch (...) {
    // Out of memory building the entry: try the fallback, which needs less.
  }
#endif
  if (fallback_) fallback_->write(record);
}

}  // namespace nimbar::log
