#include "platform/qemu/qmp_message.h"

#include <nlohmann/json.hpp>

namespace nimbar::platform {

namespace {

using Json = nlohmann::json;

[[noreturn]] void refuse(const std::string& what) { throw QmpProtocolError("qmp: " + what); }

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string textOf(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) refuse(std::string("\"") + key + "\" is not a text");
  return value->get_ref<const std::string&>();
}

std::optional<bool> flagOf(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) refuse(std::string("\"") + key + "\" is not a Boolean");
  return value->get<bool>();
}

// QEMU nests a few levels; a deeper line is refused before parsing, so neither the parse nor
// the dump of its value can run deep.
constexpr int kMaxDepth = 64;

bool nestsTooDeep(std::string_view line) {
  int depth = 0;
  bool inText = false;
  bool escaped = false;
  for (const char c : line) {
    if (inText) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == '"') {
      inText = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

QmpMessage parseQmpLine(std::string_view line) {
  if (nestsTooDeep(line)) refuse("a message nests too deep");
  Json json = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) refuse("a line is not JSON");
  if (!json.is_object()) refuse("a message is not an object");
  QmpMessage message;
  if (const Json* id = member(json, "id"); id != nullptr && id->is_number_unsigned()) message.id = id->get<std::uint64_t>();
  if (const Json* greeting = member(json, "QMP")) {
    if (!greeting->is_object()) refuse("the greeting is not an object");
    message.kind = QmpMessage::Kind::greeting;
  } else if (const Json* value = member(json, "return")) {
    message.kind = QmpMessage::Kind::ret;
    message.returnJSON = value->dump();
  } else if (const Json* error = member(json, "error")) {
    if (!error->is_object()) refuse("an error is not an object");
    message.kind = QmpMessage::Kind::error;
    message.errorClass = textOf(*error, "class");
    message.errorText = textOf(*error, "desc");
  } else if (member(json, "event") != nullptr) {
    message.kind = QmpMessage::Kind::event;
    message.event = textOf(json, "event");
    if (const Json* data = member(json, "data")) {
      if (!data->is_object()) refuse("event data is not an object");
      if (message.event == "SHUTDOWN") {
        message.guest = flagOf(*data, "guest");
        message.reason = textOf(*data, "reason");
      } else if (message.event == "VSERPORT_CHANGE") {
        message.portID = textOf(*data, "id");
        message.open = flagOf(*data, "open");
      }
    }
  } else {
    refuse("a message of no known kind");
  }
  return message;
}

std::optional<QmpMessage> QmpLineReader::next() {
  for (;;) {
    const std::size_t end = pending_.find('\n', start_);
    if (end == std::string::npos) {
      if (pending_.size() - start_ > maxLineBytes_) refuse("a line is longer than " + std::to_string(maxLineBytes_) + " bytes");
      // Keep only the unfinished line.
      pending_.erase(0, start_);
      start_ = 0;
      return std::nullopt;
    }
    if (end - start_ > maxLineBytes_) refuse("a line is longer than " + std::to_string(maxLineBytes_) + " bytes");
    std::string_view line(pending_.data() + start_, end - start_);
    start_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;  // blank lines carry nothing
    return parseQmpLine(line);
  }
}

std::string qmpCommandLine(std::string_view command, std::uint64_t id, std::string_view argumentsJSON) {
  Json json = Json::object();
  json["execute"] = std::string(command);
  json["id"] = id;
  if (!argumentsJSON.empty()) json["arguments"] = Json::parse(argumentsJSON);
  return json.dump() + "\n";
}

}  // namespace nimbar::platform
