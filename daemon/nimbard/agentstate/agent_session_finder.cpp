#include "daemon/nimbard/agentstate/agent_session_finder.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "kit/foundation/identifiers.h"
#include "kit/unicode/utf8.h"

namespace nimbar::agentstate {

namespace {

std::vector<std::string_view> parts(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool digits(std::string_view text, std::size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> rolloutId(std::string_view name) {
  constexpr std::string_view prefix = "rollout-";
  constexpr std::string_view suffix = ".jsonl";
  if (name.size() <= 51 || !name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view body = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::string_view id = body.substr(body.size() - 36);
  if (body[body.size() - 37] != '-') return std::nullopt;
  const std::string_view stamp = body.substr(0, body.size() - 37);
  if (stamp.empty() || stamp.find_first_not_of("0123456789T:.-") != std::string_view::npos) return std::nullopt;
  if (!unicode::isValidUTF8(id) || !AgentSessionId::isValid(id)) return std::nullopt;
  return std::string(id);
}

// Reads `n` digits at `pos`, advancing it.
std::optional<int> number(std::string_view text, std::size_t& pos, std::size_t n) {
  if (pos + n > text.size() || !digits(text.substr(pos, n), n)) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (text[pos + i] - '0');
  pos += n;
  return v;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<AgentSessionFinder::Layout> AgentSessionFinder::layoutNamed(std::string_view text) noexcept {
  if (text == "claude-projects") return Layout::claudeProjects;
  if (text == "codex-rollouts") return Layout::codexRollouts;
  return std::nullopt;
}

std::string_view AgentSessionFinder::textOf(Layout layout) noexcept {
  return layout == Layout::claudeProjects ? "claude-projects" : "codex-rollouts";
}

std::optional<std::string> AgentSessionFinder::sessionIdInPath(std::string_view path, Layout layout) {
  if (path.size() > maxPathBytes) return std::nullopt;
  const auto p = parts(path);
  if (layout == Layout::claudeProjects) {
    if (p.size() != 4 || p[0] != ".claude" || p[1] != "projects" || p[2].empty() || p[2] == "." || p[2] == ".." ||
        !p[3].ends_with(".jsonl"))
      return std::nullopt;
    const std::string_view id = p[3].substr(0, p[3].size() - 6);
    if (!AgentSessionId::isValid(id)) return std::nullopt;
    return std::string(id);
  }
  if (p.size() != 6 || p[0] != ".codex" || p[1] != "sessions" || !digits(p[2], 4) || !digits(p[3], 2) ||
      !digits(p[4], 2))
    return std::nullopt;
  return rolloutId(p[5]);
}

void AgentSessionFinder::restored(const AgentStateFileHeader& header) {
  if (!sessionIdInPath(header.path, layout_)) return;
  std::lock_guard guard(lock_);
  baseline_[header.path] = header.byteCount;
}

void AgentSessionFinder::collected(const AgentStateFileHeader& header) {
  std::lock_guard guard(lock_);
  closeCurrent();
  auto id = sessionIdInPath(header.path, layout_);
  if (!id) return;
  const auto it = baseline_.find(header.path);
  if (it == baseline_.end() || it->second != header.byteCount) current_ = std::move(id);
}

void AgentSessionFinder::collectedBytes(std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (!current_) return;
  if (bytes.size() >= tailBytes) {
    tail_.assign(bytes.substr(bytes.size() - tailBytes));
    return;
  }
  tail_ += bytes;
  if (tail_.size() > tailBytes) tail_.erase(0, tail_.size() - tailBytes);
}

void AgentSessionFinder::closeCurrent() {
  if (!current_) return;
  const std::string id = std::move(*current_);
  std::erase_if(changed_, [&](const auto& pair) { return pair.first == id; });
  changed_.emplace_back(id, lastTime(tail_));
  current_.reset();
  tail_.clear();
}

std::optional<std::string> AgentSessionFinder::sessionId() {
  std::lock_guard guard(lock_);
  closeCurrent();
  if (changed_.size() == 1) return changed_.front().first;
  if (changed_.empty() ||
      std::any_of(changed_.begin(), changed_.end(), [](const auto& pair) { return !pair.second.has_value(); }))
    return std::nullopt;
  SessionTime latest = *changed_.front().second;
  for (const auto& pair : changed_) latest = std::max(latest, *pair.second);
  const std::string* answer = nullptr;
  for (const auto& pair : changed_)
    if (*pair.second == latest) {
      if (answer) return std::nullopt;
      answer = &pair.first;
    }
  return *answer;
}

std::optional<SessionTime> AgentSessionFinder::lastTime(std::string_view tail) {
  std::size_t end = tail.size();
  while (end > 0) {
    const std::size_t newline = tail.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = tail.substr(start, end - start);
    end = newline == std::string_view::npos ? 0 : newline;
    if (line.empty() || line.front() != '{') continue;
    const auto json = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) continue;
    const auto member = json.find("timestamp");
    if (member == json.end() || !member->is_string()) continue;
    const auto& text = member->get_ref<const std::string&>();
    if (text.size() > 64) continue;
    return parseTime(text);
  }
  return std::nullopt;
}

std::optional<SessionTime> AgentSessionFinder::parseTime(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = number(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  const auto mo = number(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  const auto d = number(text, pos, 2);
  if (!d || !expect(text, pos, 'T')) return std::nullopt;
  const auto h = number(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  const auto mi = number(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  const auto s = number(text, pos, 2);
  if (!s) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  minutes offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    const auto oh = number(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    const auto om = number(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = minutes(*oh * 60 + *om) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
  return SessionTime{(local - offset).time_since_epoch().count(), nanos};
}

}  // namespace nimbar::agentstate
