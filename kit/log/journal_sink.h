// journald back end: each record goes to the journal as one entry with the fields MESSAGE,
// PRIORITY, SUBSYSTEM, CATEGORY, SYSLOG_IDENTIFIER and one field per structured field.
#pragma once

#include <string>
#include <vector>

#include "kit/log/logger.h"

namespace nimbar::log {

// True when this build can talk to journald and the journal's socket exists.
bool journalAvailable() noexcept;

// The "NAME=value" items of one journal entry.
std::vector<std::string> journalFields(const Record& record, std::string_view identifier);

// A journal field name for `key`: upper case letters, digits and "_", not starting with "_" or a
// digit, at most 64 characters, and never one of the entry's own fields.
std::string journalFieldName(std::string_view key);

class JournalSink : public Sink {
 public:
  // Entries the journal refuses are written to `fallback` instead.
  explicit JournalSink(std::shared_ptr<Sink> fallback) : fallback_(std::move(fallback)) {}
  void write(const Record& record) noexcept override;

 private:
  std::shared_ptr<Sink> fallback_;
};

}  // namespace nimbar::log
