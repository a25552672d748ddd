#include "daemon/nimbard/agents/agent_definition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "daemon/nimbard/agents/definition_json.h"
#include "kit/io/unique_fd.h"
#include "kit/vocab/persist_entry.h"

namespace nimbar::daemon {

using agentjson::fail;
using agentjson::Json;
using agentjson::member;

NimbarError AgentDefinition::invalid(std::string_view reason) {
  return NimbarError(NimbarError::Code::internal, "The agent definition is not valid: " + std::string(reason) + ".");
}

const std::vector<std::string>& AgentDefinition::knownKeys() {
  static const std::vector<std::string> keys{"id",      "name",        "command",    "install",     "launch", "persist",
                                             "rules",   "context",     "credentials", "decoder",    "color",  "guests",
                                             "hooks",   "turnEnd",     "configFiles", "importFromHost", "serverTools"};
  return keys;
}

const std::vector<std::string>& AgentDefinition::Install::knownKeys() {
  static const std::vector<std::string> keys{"script", "version", "verify"};
  return keys;
}

bool AgentDefinition::Install::isPinned() const noexcept {
  const std::string_view v = version;
  std::size_t i = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < v.size() && isDigit(v[i])) ++i;
    if (i == start) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  const std::string_view rest = v.substr(i + 1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [&](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  });
}

std::string AgentDefinition::Install::resolvedScript() const {
  if (!isPinned()) {
    throw NimbarError(NimbarError::Code::imageBuildFailed,
                      "The agent's version is not pinned (\"" + version + "\"), so its base image cannot be built.");
  }
  if (script.find(versionPlaceholder) == std::string::npos) {
    throw NimbarError(NimbarError::Code::imageBuildFailed,
                      "The agent's install script does not take the version, so the pinned version would not be used.");
  }
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = script.find(versionPlaceholder); at != std::string::npos;
       at = script.find(versionPlaceholder, from)) {
    out.append(script, from, at - from).append(version);
    from = at + versionPlaceholder.size();
  }
  return out.append(script, from);
}

std::vector<std::string> AgentDefinition::launchArgv() const { return launch ? launch->argv : std::vector{command}; }

AgentModelOptions AgentDefinition::modelOptions() const {
  AgentModelOptions options = launch ? launch->modelOptions() : AgentModelOptions::none();
  // A range without its template could never be passed to the agent, so it is not offered.
  options.contextSizeRange = context && context->sizeArgs ? context->sizeRange : std::nullopt;
  return options;
}

AgentDefinition AgentDefinition::decode(std::string_view bytes) {
  const auto parsed = agentjson::parseStrict(bytes);
  if (!parsed) fail("it is not JSON");
  if (!parsed->is_object()) fail("it is not a JSON object");
  const Json& top = *parsed;
  agentjson::refuseUnknown(top, knownKeys(), "");

  const Json* install = member(top, "install");
  if (install == nullptr || !install->is_object()) fail("\"install\" is missing or not an object");
  agentjson::refuseUnknown(*install, Install::knownKeys(), "install.");

  AgentDefinition d;
  d.install.script = agentjson::text(*install, "script", "install.script");
  d.install.version = agentjson::text(*install, "version", "install.version");
  d.install.verify = agentjson::text(*install, "verify", "install.verify");
  d.id = agentjson::text(top, "id", "id");
  d.name = agentjson::text(top, "name", "name");
  d.command = agentjson::text(top, "command", "command");
  d.launch = agentjson::launch(member(top, "launch"));

  if (const Json* persist = member(top, "persist")) {
    d.persist = agentjson::strings(persist, "persist");
    try {
      (void)PersistEntry::check(d.persist);
    } catch (const PersistEntry::Refusal& refusal) {
      fail(refusal.description());
    }
  }
  if (const Json* rules = member(top, "rules")) d.rules = agentjson::strings(rules, "rules");
  d.context = agentjson::contextBlock(member(top, "context"), d.id);
  d.credentials = agentjson::signInBlock(member(top, "credentials"));

  if (const Json* decoder = member(top, "decoder")) {
    const bool ok = decoder->is_string() && [&] {
      const auto& s = decoder->get_ref<const std::string&>();
      return !s.empty() && s.size() <= 64 && s.front() >= 'a' && s.front() <= 'z' &&
             std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    }();
    if (!ok) fail("\"decoder\" must be 1 to 64 lowercase letters, digits and hyphens, starting with a letter");
    d.decoder = decoder->get<std::string>();
  }
  return d;
}

AgentDefinition AgentDefinition::load(const std::filesystem::path& file) {
  const auto cannotRead = [&] {
    return NimbarError(NimbarError::Code::notFound,
                       "The agent definition " + file.filename().string() + " cannot be read.");
  };
  // Non-blocking so a FIFO put in the file's place cannot hold the daemon; only a regular file of
  // at most maxFileBytes is read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw cannotRead();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > maxFileBytes) {
    throw cannotRead();
  }
  std::string bytes;
  bytes.resize(maxFileBytes + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw cannotRead();
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // The file may have grown since fstat.
  if (have > maxFileBytes) throw cannotRead();
  bytes.resize(have);
  return decode(bytes);
}

}  // namespace nimbar::daemon
