#include "kit/guest/guest_control_message.h"

#include <set>
#include <utility>

#include "kit/codec/base64.h"
#include "kit/guest/guest_wire_error.h"
#include "kit/guest/guest_wire_message.h"
#include "kit/guest/message_set.h"
#include "kit/guest/wire_check.h"
#include "kit/guest/wire_fields.h"
#include "kit/guest/wire_json.h"
#include "kit/vocab/image_session_limits.h"

namespace nimbar {

std::vector<ContextListedFile> WireFields::contextListedFiles(std::string_view name, std::int64_t limit) const {
  std::vector<ContextListedFile> out;
  for (const WireFields& e : objects(name, limit, {"name", "size"})) out.push_back({e.string("name"), e.integer("size")});
  return out;
}

namespace {

using C = WireCheck::Characters;
using Keys = std::vector<std::string_view>;
constexpr ClosedRange kSafe = GuestLimits::safeNonNegative;

// ---------------------------------------------------------------------------------------------
// Member names, readers, checks and writers of each case, in the order the message reads them.

Keys keys(std::type_identity<GuestHello>) {
  return {"protocolNumber", "guestVersion", "os", "bootTime", "imageId", "guestInstanceId", "nextAnswer"};
}
GuestHello read(std::type_identity<GuestHello>, const WireFields& f) {
  GuestHello m;
  m.protocolNumber = f.integer("protocolNumber");
  m.guestVersion = f.string("guestVersion");
  m.os = f.string("os");
  m.bootTime = f.integer("bootTime");
  m.imageId = f.string("imageId");
  m.guestInstanceId = f.string("guestInstanceId");
  m.nextAnswer = f.integer("nextAnswer");
  return m;
}
void check(const GuestHello& m, const WireCheck& c) {
  c.integer(m.protocolNumber, "protocolNumber", GuestLimits::protocolNumber);
  c.string(m.guestVersion, "guestVersion", C::visibleASCII, GuestLimits::versionBytes);
  c.string(m.os, "os", C::singleLine, GuestLimits::osBytes);
  c.integer(m.bootTime, "bootTime", kSafe);
  c.string(m.imageId, "imageId", C::identifier, GuestLimits::identifierBytes, true);
  c.string(m.guestInstanceId, "guestInstanceId", C::identifier, GuestLimits::identifierBytes);
  c.integer(m.nextAnswer, "nextAnswer", {1, GuestLimits::maxSafeInteger});
}
void write(const GuestHello& m, JSONValue::Object& o) {
  o.emplace("protocolNumber", WireJSON::integer(m.protocolNumber));
  o.emplace("guestVersion", m.guestVersion);
  o.emplace("os", m.os);
  o.emplace("bootTime", WireJSON::integer(m.bootTime));
  o.emplace("imageId", m.imageId);
  o.emplace("guestInstanceId", m.guestInstanceId);
  o.emplace("nextAnswer", WireJSON::integer(m.nextAnswer));
}

Keys keys(std::type_identity<GuestStatus>) { return {"state"}; }
GuestStatus read(std::type_identity<GuestStatus>, const WireFields& f) { return {f.string("state")}; }
void check(const GuestStatus& m, const WireCheck& c) { c.string(m.state, "state", C::word, GuestLimits::stateBytes); }
void write(const GuestStatus& m, JSONValue::Object& o) { o.emplace("state", m.state); }

Keys keys(std::type_identity<GuestHeartbeat>) { return {"sequence", "time"}; }
GuestHeartbeat read(std::type_identity<GuestHeartbeat>, const WireFields& f) {
  GuestHeartbeat m;
  m.sequence = f.integer("sequence");
  m.time = f.integer("time");
  return m;
}
void check(const GuestHeartbeat& m, const WireCheck& c) {
  c.integer(m.sequence, "sequence", kSafe);
  c.integer(m.time, "time", kSafe);
}
void write(const GuestHeartbeat& m, JSONValue::Object& o) {
  o.emplace("sequence", WireJSON::integer(m.sequence));
  o.emplace("time", WireJSON::integer(m.time));
}

Keys keys(std::type_identity<StepResult>) { return {"index", "exitCode", "durationMs", "lastEventSequence"}; }
StepResult read(std::type_identity<StepResult>, const WireFields& f) {
  StepResult m;
  m.index = f.integer("index");
  m.exitCode = f.integer("exitCode");
  m.durationMs = f.integer("durationMs");
  m.lastEventSequence = f.integer("lastEventSequence");
  return m;
}
void check(const StepResult& m, const WireCheck& c) {
  c.integer(m.index, "index", GuestLimits::stepIndex);
  c.integer(m.exitCode, "exitCode", GuestLimits::exitCode);
  c.integer(m.durationMs, "durationMs", kSafe);
  c.integer(m.lastEventSequence, "lastEventSequence", kSafe);
}
void write(const StepResult& m, JSONValue::Object& o) {
  o.emplace("index", WireJSON::integer(m.index));
  o.emplace("exitCode", WireJSON::integer(m.exitCode));
  o.emplace("durationMs", WireJSON::integer(m.durationMs));
  o.emplace("lastEventSequence", WireJSON::integer(m.lastEventSequence));
}

Keys keys(std::type_identity<GuestManifest>) { return {"packages", "runtimeVersions", "setuidFiles"}; }
GuestManifest read(std::type_identity<GuestManifest>, const WireFields& f) {
  GuestManifest m;
  m.packages = f.packages("packages", GuestLimits::packages);
  m.runtimeVersions = f.entries("runtimeVersions", GuestLimits::runtimeVersions);
  m.setuidFiles = f.setuidFiles("setuidFiles", GuestLimits::setuidFiles);
  return m;
}
void check(const GuestManifest& m, const WireCheck& c) {
  c.count(m.packages.size(), "packages", GuestLimits::packages);
  for (const auto& p : m.packages) c.package(p, "packages");
  c.count(m.runtimeVersions.size(), "runtimeVersions", GuestLimits::runtimeVersions);
  for (const auto& e : m.runtimeVersions) c.entry(e, "runtimeVersions");
  c.count(m.setuidFiles.size(), "setuidFiles", GuestLimits::setuidFiles);
  for (const auto& s : m.setuidFiles) c.setuidFile(s, "setuidFiles");
}
void write(const GuestManifest& m, JSONValue::Object& o) {
  o.emplace("packages", WireJSON::packages(m.packages));
  o.emplace("runtimeVersions", WireJSON::entries(m.runtimeVersions));
  o.emplace("setuidFiles", WireJSON::setuidFiles(m.setuidFiles));
}

Keys keys(std::type_identity<AgentExited>) { return {"code", "signal"}; }
AgentExited read(std::type_identity<AgentExited>, const WireFields& f) {
  AgentExited m;
  m.code = f.integer("code");
  m.signal = f.integer("signal");
  return m;
}
void check(const AgentExited& m, const WireCheck& c) {
  c.integer(m.code, "code", GuestLimits::agentExitCode);
  c.integer(m.signal, "signal", GuestLimits::agentSignal);
}
void write(const AgentExited& m, JSONValue::Object& o) {
  o.emplace("code", WireJSON::integer(m.code));
  o.emplace("signal", WireJSON::integer(m.signal));
}

Keys keys(std::type_identity<GuestPermissionMode>) { return {"mode"}; }
GuestPermissionMode read(std::type_identity<GuestPermissionMode>, const WireFields& f) {
  return {f.choice<AgentLiveMode>("mode")};
}
void check(const GuestPermissionMode&, const WireCheck&) {}
void write(const GuestPermissionMode& m, JSONValue::Object& o) { o.emplace("mode", std::string(enumText(m.mode))); }

Keys keys(std::type_identity<Flushed>) { return {"token", "frozen", "synced"}; }
Flushed read(std::type_identity<Flushed>, const WireFields& f) {
  Flushed m;
  m.token = f.string("token");
  m.frozen = f.integer("frozen");
  m.synced = f.boolean("synced");
  return m;
}
void check(const Flushed& m, const WireCheck& c) {
  c.string(m.token, "token", C::identifier, GuestLimits::identifierBytes);
  c.integer(m.frozen, "frozen", GuestLimits::frozen);
}
void write(const Flushed& m, JSONValue::Object& o) {
  o.emplace("token", m.token);
  o.emplace("frozen", WireJSON::integer(m.frozen));
  o.emplace("synced", m.synced);
}

Keys keys(std::type_identity<ContextListed>) { return {"request", "status", "files"}; }
ContextListed read(std::type_identity<ContextListed>, const WireFields& f) {
  ContextListed m;
  m.request = f.integer("request");
  m.status = f.choice<ContextStatus>("status");
  m.files = f.contextListedFiles("files", GuestLimits::contextListFiles);
  return m;
}
void check(const ContextListed& m, const WireCheck& c) {
  c.integer(m.request, "request", kSafe);
  c.count(m.files.size(), "files", GuestLimits::contextListFiles);
  if (m.status != ContextStatus::ok && !m.files.empty()) c.refuse("\"files\" is not empty with a failed status");
  std::set<std::string_view> names;
  for (const auto& file : m.files) {
    c.string(file.name, "files name", C::cleanRelativePath, GuestLimits::relativePathBytes, true);
    c.integer(file.size, "files size", kSafe);
    if (!names.insert(file.name).second) c.refuse("\"files\" names a file twice");
  }
}
void write(const ContextListed& m, JSONValue::Object& o) {
  JSONValue::Array files;
  files.reserve(m.files.size());
  for (const auto& f : m.files) files.push_back(JSONValue::object({{"name", f.name}, {"size", WireJSON::integer(f.size)}}));
  o.emplace("request", WireJSON::integer(m.request));
  o.emplace("status", std::string(enumText(m.status)));
  o.emplace("files", JSONValue(std::move(files)));
}

Keys keys(std::type_identity<ContextData>) { return {"request", "status", "size", "data", "truncated"}; }
ContextData read(std::type_identity<ContextData>, const WireFields& f) {
  ContextData m;
  m.request = f.integer("request");
  m.status = f.choice<ContextStatus>("status");
  m.size = f.integer("size");
  m.data = f.base64("data", GuestLimits::contextDataBytes);
  m.truncated = f.boolean("truncated");
  return m;
}
void check(const ContextData& m, const WireCheck& c) {
  c.integer(m.request, "request", kSafe);
  c.integer(m.size, "size", kSafe);
  const auto bytes = static_cast<std::int64_t>(m.data.size());
  if (bytes > GuestLimits::contextDataBytes) c.refuse("\"data\" is more than 262144 bytes");
  if (m.status != ContextStatus::ok) {
    if (bytes != 0 || m.size != 0 || m.truncated) c.refuse("a failed status carries data");
    return;
  }
  if (bytes > m.size) c.refuse("\"data\" is longer than \"size\"");
  if (m.truncated != (bytes < m.size)) c.refuse("\"truncated\" does not match \"data\" and \"size\"");
}
void write(const ContextData& m, JSONValue::Object& o) {
  o.emplace("request", WireJSON::integer(m.request));
  o.emplace("status", std::string(enumText(m.status)));
  o.emplace("size", WireJSON::integer(m.size));
  o.emplace("data", base64Encode(m.data));
  o.emplace("truncated", m.truncated);
}

Keys keys(std::type_identity<SessionCleaned>) { return {"privilegeFault", "foundFiles"}; }
SessionCleaned read(std::type_identity<SessionCleaned>, const WireFields& f) {
  SessionCleaned m;
  std::string fault = f.string("privilegeFault");
  if (!fault.empty()) m.privilegeFault = std::move(fault);
  m.foundFiles = f.strings("foundFiles", ImageSessionLimits::foundFiles);
  return m;
}
void check(const SessionCleaned& m, const WireCheck& c) {
  c.count(m.foundFiles.size(), "foundFiles", ImageSessionLimits::foundFiles);
  for (const auto& file : m.foundFiles)
    c.string(file, "foundFiles", C::cleanAbsolutePath, ImageSessionLimits::foundFileBytes);
  if (m.privilegeFault) c.string(*m.privilegeFault, "privilegeFault", C::singleLine, ImageSessionLimits::privilegeFaultBytes);
}
void write(const SessionCleaned& m, JSONValue::Object& o) {
  JSONValue::Array files(m.foundFiles.begin(), m.foundFiles.end());
  o.emplace("foundFiles", JSONValue(std::move(files)));
  o.emplace("privilegeFault", m.privilegeFault.value_or(""));
}

Keys keys(std::type_identity<GuestReady>) { return {}; }
GuestReady read(std::type_identity<GuestReady>, const WireFields&) { return {}; }
void check(const GuestReady&, const WireCheck&) {}
void write(const GuestReady&, JSONValue::Object&) {}

using Case = GuestControlMessage::Case;

// ---------------------------------------------------------------------------------------------

std::optional<std::int64_t> protocolNumberOf(const WireValue::Object& members) {
  auto it = members.find("protocolNumber");
  if (it == members.end()) return std::nullopt;
  const auto* n = it->second.asInteger();
  if (n == nullptr || !GuestLimits::protocolNumber.contains(*n)) return std::nullopt;
  return *n;
}

}  // namespace

std::string_view GuestControlMessage::typeName() const { return wire::typeNameOf(message); }

GuestControlMessage GuestControlMessage::decode(std::string_view payload, std::int64_t protocolCurrent) {
  WireJSON::Message doc = WireJSON::message(payload, context);
  GuestControlMessage out{wire::readCase<Case>(doc, context, [&](auto id) {
    // A guest of another protocol is told so before anything else about its hello is judged.
    if constexpr (std::is_same_v<decltype(id), std::type_identity<GuestHello>>) {
      if (auto number = protocolNumberOf(doc.members)) GuestProtocol::check(*number, protocolCurrent);
    }
    return nimbar::read(id, WireFields(std::move(doc.members), doc.type, keys(id)));
  })};
  out.validate();
  return out;
}

GuestControlMessage GuestControlMessage::decode(const Frame& frame, std::int64_t protocolCurrent) {
  return decode(GuestWireMessage::jsonPayload(frame), protocolCurrent);
}

std::optional<std::int64_t> GuestControlMessage::helloProtocolNumber(std::string_view payload) noexcept {
  try {
    auto doc = WireJSON::message(payload, context);
    if (doc.type != GuestHello::typeName) return std::nullopt;
    return protocolNumberOf(doc.members);
  } catch (...) {
    // Anything unreadable simply has no protocol number; the full decode reports why.
    return std::nullopt;
  }
}

void GuestControlMessage::validate() const {
  wire::checkCase(message, context, [](const auto& m, const WireCheck& c) { check(m, c); });
}

std::string GuestControlMessage::payload() const {
  validate();
  return wire::payloadOf(message, [](const auto& m, JSONValue::Object& o) { write(m, o); });
}

Frame GuestControlMessage::frame() const { return GuestWireMessage::jsonFrame(payload()); }

}  // namespace nimbar
