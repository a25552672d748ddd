#include "kit/guest/host_control_message.h"

#include <utility>
#include <vector>

#include "kit/codec/base64.h"
#include "kit/guest/guest_wire_error.h"
#include "kit/vocab/bulk_limits.h"
#include "kit/guest/guest_wire_message.h"
#include "kit/guest/message_set.h"
#include "kit/guest/wire_check.h"
#include "kit/guest/wire_fields.h"
#include "kit/guest/wire_json.h"

namespace nimbar {

std::uint8_t signalNumber(RunSignal signal) noexcept {
  switch (signal) {
    case RunSignal::term: return 15;
    case RunSignal::int_: return 2;
    case RunSignal::hup: return 1;
    case RunSignal::quit: return 3;
    case RunSignal::kill: return 9;
  }
  return 0;
}

std::optional<RunSignal> runSignalFromNumber(std::uint8_t number) noexcept {
  for (RunSignal s : enumCases<RunSignal>())
    if (signalNumber(s) == number) return s;
  return std::nullopt;
}

namespace {

using C = WireCheck::Characters;
using Keys = std::vector<std::string_view>;

JSONValue stringObject(const std::map<std::string, std::string>& map) {
  JSONValue::Object o;
  for (const auto& [k, v] : map) o.emplace(k, v);
  return JSONValue(std::move(o));
}

JSONValue stringArray(const std::vector<std::string>& list) {
  return JSONValue(JSONValue::Array(list.begin(), list.end()));
}

// ---------------------------------------------------------------------------------------------

Keys keys(std::type_identity<ConfigureBuild>, const WireValue::Object&) { return {"buildId", "caCertificate", "environment"}; }
ConfigureBuild read(std::type_identity<ConfigureBuild>, const WireFields& f) {
  ConfigureBuild m;
  m.buildId = f.string("buildId");
  m.caCertificate = f.string("caCertificate");
  m.environment = f.stringMap("environment", GuestLimits::environmentEntries);
  return m;
}
void check(const ConfigureBuild& m, const WireCheck& c) {
  c.string(m.buildId, "buildId", C::identifier, GuestLimits::identifierBytes);
  c.string(m.caCertificate, "caCertificate", C::noNUL, GuestLimits::caCertificateBytes, true);
  c.count(m.environment.size(), "environment", GuestLimits::environmentEntries);
  // The map is sorted, so with several bad variables the one named is always the same.
  for (const auto& [name, value] : m.environment) {
    c.string(name, "environment", C::environmentName, GuestLimits::environmentNameBytes);
    c.string(value, "environment", C::noNUL, GuestLimits::environmentValueBytes, true);
  }
}
void write(const ConfigureBuild& m, JSONValue::Object& o) {
  o.emplace("buildId", m.buildId);
  o.emplace("caCertificate", m.caCertificate);
  o.emplace("environment", stringObject(m.environment));
}

Keys keys(std::type_identity<ProvisionStep>, const WireValue::Object&) { return {"index", "name", "script", "timeoutMs"}; }
ProvisionStep read(std::type_identity<ProvisionStep>, const WireFields& f) {
  ProvisionStep m;
  m.index = f.integer("index");
  m.name = f.string("name");
  m.script = f.string("script");
  m.timeoutMs = f.integer("timeoutMs");
  return m;
}
void check(const ProvisionStep& m, const WireCheck& c) {
  c.integer(m.index, "index", GuestLimits::stepIndex);
  c.string(m.name, "name", C::singleLine, GuestLimits::stepNameBytes);
  c.string(m.script, "script", C::noNUL, GuestLimits::scriptBytes, true);
  c.integer(m.timeoutMs, "timeoutMs", GuestLimits::timeoutMs);
}
void write(const ProvisionStep& m, JSONValue::Object& o) {
  o.emplace("index", WireJSON::integer(m.index));
  o.emplace("name", m.name);
  o.emplace("script", m.script);
  o.emplace("timeoutMs", WireJSON::integer(m.timeoutMs));
}

Keys keys(std::type_identity<CleanImage>, const WireValue::Object&) { return {"projectPath"}; }
CleanImage read(std::type_identity<CleanImage>, const WireFields& f) { return {f.string("projectPath")}; }
void check(const CleanImage& m, const WireCheck& c) {
  c.string(m.projectPath, "projectPath", C::absolutePath, GuestLimits::pathBytes, true);
}
void write(const CleanImage& m, JSONValue::Object& o) { o.emplace("projectPath", m.projectPath); }

Keys keys(std::type_identity<StartAgent>, const WireValue::Object&) {
  return {"columns", "rows", "term", "stdin", "stdout", "stderr"};
}
StartAgent read(std::type_identity<StartAgent>, const WireFields& f) {
  StartAgent m;
  m.columns = f.integer("columns");
  m.rows = f.integer("rows");
  m.term = f.string("term");
  m.stdin = f.choice<AgentStream>("stdin");
  m.stdout = f.choice<AgentStream>("stdout");
  m.stderr = f.choice<AgentStream>("stderr");
  return m;
}
void check(const StartAgent& m, const WireCheck& c) {
  c.integer(m.columns, "columns", GuestLimits::terminalDimension);
  c.integer(m.rows, "rows", GuestLimits::terminalDimension);
  c.string(m.term, "term", C::identifier, GuestLimits::termBytes);
}
void write(const StartAgent& m, JSONValue::Object& o) {
  o.emplace("columns", WireJSON::integer(m.columns));
  o.emplace("rows", WireJSON::integer(m.rows));
  o.emplace("term", m.term);
  o.emplace("stdin", std::string(enumText(m.stdin)));
  o.emplace("stdout", std::string(enumText(m.stdout)));
  o.emplace("stderr", std::string(enumText(m.stderr)));
}

Keys keys(std::type_identity<SignalAgent>, const WireValue::Object&) { return {"name"}; }
SignalAgent read(std::type_identity<SignalAgent>, const WireFields& f) { return {f.choice<RunSignal>("name")}; }
void check(const SignalAgent&, const WireCheck&) {}
void write(const SignalAgent& m, JSONValue::Object& o) { o.emplace("name", std::string(enumText(m.name))); }

Keys keys(std::type_identity<Flush>, const WireValue::Object&) { return {"token"}; }
Flush read(std::type_identity<Flush>, const WireFields& f) { return {f.string("token")}; }
void check(const Flush& m, const WireCheck& c) { c.string(m.token, "token", C::identifier, GuestLimits::identifierBytes); }
void write(const Flush& m, JSONValue::Object& o) { o.emplace("token", m.token); }

Keys keys(std::type_identity<ContextList>, const WireValue::Object&) { return {"request", "entry"}; }
ContextList read(std::type_identity<ContextList>, const WireFields& f) {
  ContextList m;
  m.request = f.integer("request");
  m.entry = f.string("entry");
  return m;
}
void check(const ContextList& m, const WireCheck& c) {
  c.integer(m.request, "request", GuestLimits::safeNonNegative);
  c.string(m.entry, "entry", C::contextId, GuestLimits::contextIdBytes);
}
void write(const ContextList& m, JSONValue::Object& o) {
  o.emplace("request", WireJSON::integer(m.request));
  o.emplace("entry", m.entry);
}

Keys keys(std::type_identity<ContextRead>, const WireValue::Object&) { return {"request", "entry", "index"}; }
ContextRead read(std::type_identity<ContextRead>, const WireFields& f) {
  ContextRead m;
  m.request = f.integer("request");
  m.entry = f.string("entry");
  m.index = f.integer("index");
  return m;
}
void check(const ContextRead& m, const WireCheck& c) {
  c.integer(m.request, "request", GuestLimits::safeNonNegative);
  c.string(m.entry, "entry", C::contextId, GuestLimits::contextIdBytes);
  c.integer(m.index, "index", GuestLimits::contextIndex);
}
void write(const ContextRead& m, JSONValue::Object& o) {
  o.emplace("request", WireJSON::integer(m.request));
  o.emplace("entry", m.entry);
  o.emplace("index", WireJSON::integer(m.index));
}

Keys keys(std::type_identity<ConfigureSession>, const WireValue::Object&) {
  return {"mountPath", "caCertificate", "idleSeconds"};
}
ConfigureSession read(std::type_identity<ConfigureSession>, const WireFields& f) {
  ConfigureSession m;
  m.mountPath = f.string("mountPath");
  m.caCertificate = f.string("caCertificate");
  m.idleSeconds = f.integer("idleSeconds");
  return m;
}
void check(const ConfigureSession& m, const WireCheck& c) {
  c.string(m.mountPath, "mountPath", C::cleanAbsolutePath, GuestLimits::pathBytes);
  c.string(m.caCertificate, "caCertificate", C::noNUL, GuestLimits::caCertificateBytes, true);
  c.integer(m.idleSeconds, "idleSeconds", GuestLimits::sessionIdleSeconds);
  const auto refuseOverlap = [&](std::string_view root) {
    if (ConfigureRun::overlaps(m.mountPath, root)) c.refuse("\"mountPath\" overlaps " + std::string(root));
  };
  for (auto root : ConfigureRun::refusedMountRoots) refuseOverlap(root);
  for (auto root : ConfigureSession::sessionRefusedMountRoots) refuseOverlap(root);
}
void write(const ConfigureSession& m, JSONValue::Object& o) {
  o.emplace("mountPath", m.mountPath);
  o.emplace("caCertificate", m.caCertificate);
  o.emplace("idleSeconds", WireJSON::integer(m.idleSeconds));
}

Keys keys(std::type_identity<CollectManifest>, const WireValue::Object&) { return {}; }
CollectManifest read(std::type_identity<CollectManifest>, const WireFields&) { return {}; }
void check(const CollectManifest&, const WireCheck&) {}
void write(const CollectManifest&, JSONValue::Object&) {}

Keys keys(std::type_identity<Poweroff>, const WireValue::Object&) { return {}; }
Poweroff read(std::type_identity<Poweroff>, const WireFields&) { return {}; }
void check(const Poweroff&, const WireCheck&) {}
void write(const Poweroff&, JSONValue::Object&) {}

// configureRun: four lists are members only when they are not empty, so a message for an older
// guest carries none of them.
constexpr std::array<std::string_view, 4> kOptionalRunLists = {"volumes", "forwardPorts", "systemFiles", "contextFiles"};

Keys keys(std::type_identity<ConfigureRun>, const WireValue::Object& members) {
  Keys k = {"runId",         "filesystemMode", "shareTag",     "mountPath",      "workspaceSubpath",
            "guestUser",     "workingFolder",  "environment",  "argv",           "caCertificate",
            "vmLocalFolders", "homeFiles",     "persist"};
  for (auto name : kOptionalRunLists)
    if (members.find(name) != members.end()) k.push_back(name);
  return k;
}
ConfigureRun read(std::type_identity<ConfigureRun>, const WireFields& f) {
  ConfigureRun m;
  const auto present = [&](std::string_view name) { return f.members().find(name) != f.members().end(); };
  const auto refuseEmpty = [&](std::string_view name, bool empty) {
    if (empty) throw f.refusal("\"" + std::string(name) + "\" is present but empty");
  };
  if (present("systemFiles")) {
    m.systemFiles = f.systemFiles("systemFiles", GuestLimits::systemFiles);
    refuseEmpty("systemFiles", m.systemFiles.empty());
  }
  if (present("contextFiles")) {
    m.contextFiles = f.contextFiles("contextFiles", GuestLimits::contextFiles);
    refuseEmpty("contextFiles", m.contextFiles.empty());
  }
  if (present("volumes")) {
    m.volumes = f.volumes("volumes", ConfigureRun::maxVolumes);
    refuseEmpty("volumes", m.volumes.empty());
  }
  if (present("forwardPorts")) {
    m.forwardPorts = f.integers("forwardPorts", ConfigureRun::maxForwardPorts);
    refuseEmpty("forwardPorts", m.forwardPorts.empty());
  }
  const WireFields user = f.object("guestUser", {"name", "uid", "gid", "home"});
  m.runId = f.string("runId");
  m.filesystemMode = f.choice<RunFilesystemMode>("filesystemMode");
  m.shareTag = f.string("shareTag");
  m.mountPath = f.string("mountPath");
  m.workspaceSubpath = f.string("workspaceSubpath");
  m.guestUser.name = user.string("name");
  m.guestUser.uid = user.integer("uid");
  m.guestUser.gid = user.integer("gid");
  m.guestUser.home = user.string("home");
  m.workingFolder = f.string("workingFolder");
  m.environment = f.stringMap("environment", GuestLimits::environmentEntries);
  m.argv = f.strings("argv", GuestLimits::argvEntries);
  m.caCertificate = f.string("caCertificate");
  m.vmLocalFolders = f.strings("vmLocalFolders", GuestLimits::vmLocalFolders);
  m.homeFiles = f.homeFiles("homeFiles", GuestLimits::homeFiles);
  m.persist = f.strings("persist", BulkLimits::persistEntries);
  return m;
}
void check(const ConfigureRun& m, const WireCheck& c) { c.configureRun(m); }
void write(const ConfigureRun& m, JSONValue::Object& o) {
  o.emplace("runId", m.runId);
  o.emplace("filesystemMode", std::string(enumText(m.filesystemMode)));
  o.emplace("shareTag", m.shareTag);
  o.emplace("mountPath", m.mountPath);
  o.emplace("workspaceSubpath", m.workspaceSubpath);
  o.emplace("guestUser", JSONValue::object({{"gid", WireJSON::integer(m.guestUser.gid)},
                                            {"home", m.guestUser.home},
                                            {"name", m.guestUser.name},
                                            {"uid", WireJSON::integer(m.guestUser.uid)}}));
  o.emplace("workingFolder", m.workingFolder);
  o.emplace("environment", stringObject(m.environment));
  o.emplace("argv", stringArray(m.argv));
  o.emplace("caCertificate", m.caCertificate);
  o.emplace("vmLocalFolders", stringArray(m.vmLocalFolders));
  JSONValue::Array homeFiles;
  for (const auto& h : m.homeFiles)
    homeFiles.push_back(JSONValue::object({{"data", base64Encode(h.data)}, {"mode", h.mode}, {"path", h.path}}));
  o.emplace("homeFiles", JSONValue(std::move(homeFiles)));
  o.emplace("persist", stringArray(m.persist));
  if (!m.volumes.empty()) {
    JSONValue::Array list;
    for (const auto& v : m.volumes) list.push_back(JSONValue::object({{"mountPath", v.mountPath}, {"subpath", v.subpath}}));
    o.emplace("volumes", JSONValue(std::move(list)));
  }
  if (!m.forwardPorts.empty()) {
    JSONValue::Array list;
    for (auto port : m.forwardPorts) list.push_back(WireJSON::integer(port));
    o.emplace("forwardPorts", JSONValue(std::move(list)));
  }
  if (!m.systemFiles.empty()) {
    JSONValue::Array list;
    for (const auto& s : m.systemFiles)
      list.push_back(JSONValue::object({{"data", base64Encode(s.data)}, {"mode", s.mode}, {"path", s.path}}));
    o.emplace("systemFiles", JSONValue(std::move(list)));
  }
  if (!m.contextFiles.empty()) {
    JSONValue::Array list;
    for (const auto& cf : m.contextFiles)
      list.push_back(JSONValue::object({{"base", std::string(enumText(cf.base))},
                                        {"folder", cf.folder},
                                        {"id", cf.id},
                                        {"path", cf.path}}));
    o.emplace("contextFiles", JSONValue(std::move(list)));
  }
}

// ---------------------------------------------------------------------------------------------

using Case = HostControlMessage::Case;

}  // namespace

std::string_view HostControlMessage::typeName() const { return wire::typeNameOf(message); }

HostControlMessage HostControlMessage::decode(std::string_view payload) {
  WireJSON::Message doc = WireJSON::message(payload, context);
  HostControlMessage out{wire::readCase<Case>(doc, context, [&](auto id) {
    const Keys k = keys(id, doc.members);
    return nimbar::read(id, WireFields(std::move(doc.members), doc.type, k));
  })};
  out.validate();
  return out;
}

HostControlMessage HostControlMessage::decode(const Frame& frame) {
  return decode(GuestWireMessage::jsonPayload(frame));
}

void HostControlMessage::validate() const {
  wire::checkCase(message, context, [](const auto& m, const WireCheck& c) { check(m, c); });
}

std::string HostControlMessage::payload() const {
  validate();
  return wire::payloadOf(message, [](const auto& m, JSONValue::Object& o) { write(m, o); });
}

Frame HostControlMessage::frame() const { return GuestWireMessage::jsonFrame(payload()); }

}  // namespace nimbar
