// The time stamp of run and project records: a signed 64-bit count of whole microseconds since
// 1970-01-01 00:00:00 UTC, negative before it, carried in JSON as a plain integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nimbar {

using EpochMicroseconds = std::int64_t;

// Seconds since 1970 (the platform's date form) to a stamp, rounding halves away from zero.
// Nothing for a time that is not finite or whose stamp falls outside the 64-bit range: such a
// time is refused rather than converted to a wrong stamp.
std::optional<EpochMicroseconds> epochMicroseconds(double secondsSince1970) noexcept;

// A stamp back to seconds since 1970.
double secondsSince1970(EpochMicroseconds stamp) noexcept;

// The current time as a stamp.
EpochMicroseconds nowEpochMicroseconds() noexcept;

// One line of a VM's console (or a note about the VM): when it was completed, cut or noted, its
// text without the line feed, and whether it was cut at the length limit (its rest follows).
struct ConsoleLine {
  EpochMicroseconds time = 0;
  std::string text;
  bool truncated = false;

  // The UTC time stamp that leads console and daemon log lines, "2025-03-01T09:30:05.000042Z":
  // the stamp split into whole seconds and microseconds rounding down (so times before 1970 read
  // forwards within their second). Every 64-bit stamp gives a text.
  static std::string timestamp(EpochMicroseconds stamp);
  // The log form: time stamp, a space, the text and a line feed (the cut is not shown).
  std::string logText() const { return timestamp(time) + " " + text + "\n"; }
  bool operator==(const ConsoleLine&) const = default;
};

}  // namespace nimbar
