#include "kit/log/logger.h"

#include <atomic>
#include <mutex>

#include "kit/log/journal_sink.h"
#include "kit/log/stderr_sink.h"

namespace nimbar::log {
namespace {

std::atomic<Level> gMinimum{Level::defaultLevel};

std::mutex gSinkMutex;
std::shared_ptr<Sink> gInstalled;  // guarded by gSinkMutex; null means the default sink

const std::shared_ptr<Sink>& defaultSink() {
  static const std::shared_ptr<Sink> sink = []() -> std::shared_ptr<Sink> {
    auto err = std::make_shared<StderrSink>();
    if (journalAvailable()) return std::make_shared<JournalSink>(err);
    return err;
  }();
  return sink;
}

std::shared_ptr<Sink> currentSink() {
  {
    std::lock_guard lock(gSinkMutex);
    if (gInstalled) return gInstalled;
  }
  return defaultSink();
}

}  // namespace

std::string_view levelText(Level level) noexcept {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::defaultLevel: return "default";
    case Level::error: return "error";
    case Level::fault: return "fault";
  }
  return "default";
}

std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(gSinkMutex);
  return std::exchange(gInstalled, std::move(sink));
}

Level setMinimumLevel(Level level) noexcept { return gMinimum.exchange(level, std::memory_order_relaxed); }

Level minimumLevel() noexcept { return gMinimum.load(std::memory_order_relaxed); }

void Logger::write(Level level, std::string_view message, std::span<const Field> fields) const {
  if (!enabled(level)) return;
  const Record record{level, subsystem_, category_, std::string(message), std::vector<Field>(fields.begin(), fields.end())};
  currentSink()->write(record);
}

}  // namespace nimbar::log
