#include "guest/linux/internal/hook/capoutput.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "guest/linux/internal/hook/raw_json.h"

namespace nimbar::guest::hook {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Cuts the string member `name` of `members` in place. False when the member is there but not a
// string, which leaves the whole response alone.
bool cutMember(std::map<std::string, std::string>& members, const std::string& name, bool& cut) {
  auto it = members.find(name);
  if (it == members.end()) return true;
  auto text = str(it->second);
  if (!text) return false;
  if (auto shorter = Cut(*text)) {
    it->second = mustString(*shorter);
    cut = true;
  }
  return true;
}

}  // namespace

std::optional<std::string> readInput(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > InputBytes) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Cut(std::string_view text) {
  if (text.size() <= TextLimit) return std::nullopt;
  std::size_t head = KeepBytes;
  while (head > 0 && continuation(text[head])) --head;
  std::size_t tail = text.size() - KeepBytes;
  while (tail < text.size() && continuation(text[tail])) ++tail;
  std::string out;
  out.reserve(head + (text.size() - tail) + 64);
  out.append(text.substr(0, head));
  out += "\n[Nimbar cut ";
  out += std::to_string(tail - head);
  out += " bytes of this output]\n";
  out.append(text.substr(tail));
  return out;
}

std::optional<std::string> capBash(std::string_view response) {
  auto members = object(response);
  if (!members) return std::nullopt;
  bool cut = false;
  if (!cutMember(*members, "stdout", cut) || !cutMember(*members, "stderr", cut)) return std::nullopt;
  if (!cut) return std::nullopt;
  return writeObject(*members);
}

std::optional<std::string> capMCP(std::string_view response) {
  if (auto text = str(response)) {
    auto shorter = Cut(*text);
    if (!shorter) return std::nullopt;
    return mustString(*shorter);
  }
  auto elements = array(response);
  if (!elements) return std::nullopt;
  bool cut = false;
  for (auto& element : *elements) {
    if (element.empty() || element[0] != '{') continue;
    auto members = object(element);
    if (!members) continue;
    auto type = members->find("type");
    auto text = members->find("text");
    if (type == members->end() || text == members->end() || str(type->second) != "text") continue;
    auto value = str(text->second);
    if (!value) continue;
    auto shorter = Cut(*value);
    if (!shorter) continue;
    text->second = mustString(*shorter);
    element = writeObject(*members);
    cut = true;
  }
  if (!cut) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if (i > 0) out += ',';
    out += (*elements)[i];
  }
  out += ']';
  return out;
}

std::optional<std::string> capOutput(std::string_view input) {
  auto members = object(input);
  if (!members) return std::nullopt;
  auto member = [&](const char* name) -> const std::string* {
    auto it = members->find(name);
    return it == members->end() ? nullptr : &it->second;
  };
  // A missing or null event name counts as the post-tool event the hook is installed for.
  if (const std::string* event = member("hook_event_name"); event && *event != "null") {
    if (str(*event) != "PostToolUse") return std::nullopt;
  }
  std::string tool;
  if (const std::string* name = member("tool_name"); name && *name != "null") {
    auto text = str(*name);
    if (!text) return std::nullopt;
    tool = std::move(*text);
  }
  const std::string* raw = member("tool_response");
  std::string_view response = raw ? std::string_view(*raw) : std::string_view();
  std::optional<std::string> updated;
  if (tool == "Bash") {
    updated = capBash(response);
  } else if (tool.size() > 4 && tool.starts_with("mcp__")) {
    updated = capMCP(response);
  }
  if (!updated) return std::nullopt;
  return "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"updatedToolOutput\":" + *updated + "}}\n";
}

int CapOutput(int in, int out) {
  try {
    auto input = readInput(in);
    if (!input) return 0;
    if (auto answer = capOutput(*input)) {
      // A short write leaves the agent with broken JSON, which it treats as no answer.
      (void)writeAll(out, *answer);
    }
  } catch (const std::exception&) {
    // Even running out of memory must not fail the agent's tool use.
  }
  return 0;
}

}  // namespace nimbar::guest::hook
