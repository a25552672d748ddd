// The logging facility: a logger names a subsystem and a category, writes a message with
// structured fields at one of five levels, and hands it to the process-wide sink. The level is
// checked before anything is formatted, so disabled lines cost one atomic load.
//
// The sink is journald where the journal's socket exists, standard error otherwise; tests install
// a CapturingSink. Sinks are called without any lock of this facility held.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbar::log {

// Ordered by severity. `defaultLevel` is the level of ordinary lines ("default").
enum class Level : std::uint8_t { debug, info, defaultLevel, error, fault };

// "debug", "info", "default", "error", "fault".
std::string_view levelText(Level level) noexcept;

struct Field {
  std::string key;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Record {
  Level level = Level::defaultLevel;
  std::string subsystem;
  std::string category;
  std::string message;
  std::vector<Field> fields;
  bool operator==(const Record&) const = default;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread, possibly at once; must not log through this facility.
  virtual void write(const Record& record) noexcept = 0;
};

// Installs `sink` for the whole process and returns the one it replaces. A null sink restores
// the default (journald or standard error).
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink);

// Lines below `level` are dropped before formatting. The default is `defaultLevel`.
Level setMinimumLevel(Level level) noexcept;
Level minimumLevel() noexcept;

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  static bool enabled(Level level) noexcept { return level >= minimumLevel(); }

  // Writes a line whose message is already made.
  void write(Level level, std::string_view message, std::span<const Field> fields = {}) const;
  void write(Level level, std::string_view message, std::initializer_list<Field> fields) const {
    write(level, message, std::span<const Field>(fields.begin(), fields.size()));
  }

  // Calls `compose` only when `level` is enabled. It returns the message text, or a pair of the
  // message and its fields.
  template <class Compose>
  void log(Level level, Compose&& compose) const {
    if (!enabled(level)) return;
    auto made = std::forward<Compose>(compose)();
    if constexpr (std::is_convertible_v<decltype(made), std::string_view>) {
      write(level, std::string_view(made));
    } else {
      write(level, std::string_view(made.first), std::span<const Field>(made.second));
    }
  }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace nimbar::log
