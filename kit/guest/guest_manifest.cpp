#include "kit/guest/guest_manifest.h"

#include <algorithm>

#include "kit/guest/guest_protocol.h"
#include "kit/guest/wire_check.h"
#include "kit/guest/wire_fields.h"

namespace nimbar {

// Every entry's member names are admitted before any entry's values are read, so a name problem
// in a later entry is reported ahead of a kind problem in an earlier one.
std::vector<ManifestPackage> WireFields::packages(std::string_view name, std::int64_t limit) const {
  std::vector<ManifestPackage> out;
  for (const WireFields& e : objects(name, limit, {"name", "version", "architecture"}))
    out.push_back({e.string("name"), e.string("version"), e.string("architecture")});
  return out;
}

std::vector<ManifestEntry> WireFields::entries(std::string_view name, std::int64_t limit) const {
  std::vector<ManifestEntry> out;
  for (const WireFields& e : objects(name, limit, {"name", "version"}))
    out.push_back({e.string("name"), e.string("version")});
  return out;
}

std::vector<ManifestSetuidFile> WireFields::setuidFiles(std::string_view name, std::int64_t limit) const {
  std::vector<ManifestSetuidFile> out;
  for (const WireFields& e : objects(name, limit, {"path", "mode"}))
    out.push_back({e.string("path"), e.string("mode")});
  return out;
}

void WireCheck::package(const ManifestPackage& p, std::string_view name) const {
  string(p.name, name, Characters::singleLine, GuestLimits::manifestFieldBytes);
  string(p.version, name, Characters::singleLine, GuestLimits::manifestFieldBytes);
  string(p.architecture, name, Characters::identifier, GuestLimits::architectureBytes);
}

void WireCheck::entry(const ManifestEntry& e, std::string_view name) const {
  string(e.name, name, Characters::singleLine, GuestLimits::manifestFieldBytes);
  string(e.version, name, Characters::singleLine, GuestLimits::manifestFieldBytes);
}

void WireCheck::setuidFile(const ManifestSetuidFile& f, std::string_view name) const {
  string(f.path, name, Characters::absolutePath, GuestLimits::setuidPathBytes);
  if (f.mode.size() != static_cast<std::size_t>(GuestLimits::setuidModeDigits) ||
      !std::all_of(f.mode.begin(), f.mode.end(), isOctalDigit))
    refuse("\"" + std::string(name) + "\" has a mode that is not 4 octal digits");
  if (!f.setuid() && !f.setgid())
    refuse("\"" + std::string(name) + "\" has a mode with neither the setuid nor the setgid bit");
}

JSONValue WireJSON::packages(const std::vector<ManifestPackage>& packages) {
  JSONValue::Array out;
  out.reserve(packages.size());
  for (const auto& p : packages)
    out.push_back(JSONValue::object({{"architecture", p.architecture}, {"name", p.name}, {"version", p.version}}));
  return JSONValue(std::move(out));
}

JSONValue WireJSON::entries(const std::vector<ManifestEntry>& entries) {
  JSONValue::Array out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(JSONValue::object({{"name", e.name}, {"version", e.version}}));
  return JSONValue(std::move(out));
}

JSONValue WireJSON::setuidFiles(const std::vector<ManifestSetuidFile>& files) {
  JSONValue::Array out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(JSONValue::object({{"mode", f.mode}, {"path", f.path}}));
  return JSONValue(std::move(out));
}

}  // namespace nimbar
