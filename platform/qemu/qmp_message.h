// QEMU's machine protocol (QMP) as this system reads it: one JSON object a line, of four kinds
// (the greeting, a command's return, a command's error, an event). Only the fields the VM driver
// uses are read, each kind checked first; everything else in a message is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbar::platform {

struct QmpMessage {
  enum class Kind { greeting, ret, error, event };
  Kind kind = Kind::greeting;
  std::optional<std::uint64_t> id;  // a return's or error's id, when it carries a whole number
  std::string returnJSON;           // ret: the "return" value as compact JSON
  std::string errorClass;           // error: "class"
  std::string errorText;            // error: "desc"
  std::string event;                // event: its name, e.g. "SHUTDOWN"
  // SHUTDOWN: data.guest / data.reason; VSERPORT_CHANGE: data.id / data.open.
  std::optional<bool> guest;
  std::string reason;
  std::string portID;
  std::optional<bool> open;
};

// A line that is no QMP message, or a line longer than the limit.
class QmpProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one line (without its line feed). Throws QmpProtocolError.
QmpMessage parseQmpLine(std::string_view line);

// Cuts a byte stream into lines and parses each. A line may hold at most `maxLineBytes`; a longer
// one fails at once, without holding more than the limit.
class QmpLineReader {
 public:
  static constexpr std::size_t defaultMaxLineBytes = 1 << 20;
  explicit QmpLineReader(std::size_t maxLineBytes = defaultMaxLineBytes) : maxLineBytes_(maxLineBytes) {}

  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next whole message, or none until more bytes come. Throws QmpProtocolError; the reader
  // is unusable afterwards.
  std::optional<QmpMessage> next();

 private:
  std::size_t maxLineBytes_;
  std::string pending_;
  std::size_t start_ = 0;
};

// A command line: {"execute": command, "id": id[, "arguments": arguments]} and a line feed.
// `argumentsJSON` is a JSON object text or empty.
std::string qmpCommandLine(std::string_view command, std::uint64_t id, std::string_view argumentsJSON = {});

}  // namespace nimbar::platform
