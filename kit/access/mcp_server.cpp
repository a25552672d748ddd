#include "kit/access/mcp_server.h"

#include <algorithm>

#include "kit/image/custom_image_limits.h"

namespace nimbar {

namespace McpLimits {

const NimbarError& notValid() {
  static const NimbarError error(NimbarError::Code::invalidState, "The MCP request is not valid.");
  return error;
}

void checkProjectRoot(const std::optional<std::string>& projectRoot) {
  if (!projectRoot) return;
  try {
    CustomImageLimits::checkProjectRoot(*projectRoot);
  } catch (const NimbarError&) {
    // The image check speaks of image folders; an MCP caller only learns that its request failed.
    throw notValid();
  }
}

}  // namespace McpLimits

namespace {

// A text that names no case reads as absent; a value of another kind is still refused by the
// reader that follows.
template <class E>
void dropUnknownText(codec::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_string() && !enumFrom<E>(it->get_ref<const std::string&>())) object.erase(it);
}

bool atMost(std::size_t count, std::int64_t limit) { return count <= static_cast<std::size_t>(limit); }

}  // namespace

std::string McpServerRow::id() const { return std::string(enumText(source)) + "/" + name; }

McpServerRow readJSON(std::type_identity<McpServerRow>, const codec::Json& j, codec::Reader& r) {
  if (!j.is_object()) r.typeMismatch("Dictionary<String, Any>", j);
  codec::Json lenient = j;
  dropUnknownText<McpTransport>(lenient, "transport");
  dropUnknownText<McpWay>(lenient, "way");
  McpServerRow row = codec::readRecord<McpServerRow>(lenient, r);
  const bool valid = ProjectSettingLimits::isMcpServerName(row.name) && atMost(row.hosts.size(), McpLimits::maxHosts) &&
                     std::all_of(row.hosts.begin(), row.hosts.end(),
                                 [](const std::string& host) { return ProjectSettingLimits::isHostPatternForm(host); });
  if (!valid) {
    codec::Reader::Step step(r, codec::PathItem::member("name"));
    r.dataCorrupted("The MCP server row is not valid.");
  }
  return row;
}

codec::Json writeJSON(const McpServerRow& row, codec::Writer& w) { return codec::writeRecord(row, w); }

McpServersReply readJSON(std::type_identity<McpServersReply>, const codec::Json& j, codec::Reader& r) {
  McpServersReply reply = codec::readRecord<McpServersReply>(j, r);
  const bool valid = atMost(reply.servers.size(), McpLimits::maxRows) && atMost(reply.notes.size(), McpLimits::maxNotes) &&
                     std::all_of(reply.notes.begin(), reply.notes.end(),
                                 [](const std::string& note) { return atMost(note.size(), McpLimits::maxNoteBytes); });
  if (!valid) {
    codec::Reader::Step step(r, codec::PathItem::member("servers"));
    r.dataCorrupted("Too many MCP server rows.");
  }
  return reply;
}

codec::Json writeJSON(const McpServersReply& reply, codec::Writer& w) { return codec::writeRecord(reply, w); }

void McpServersRequest::validate() const { McpLimits::checkProjectRoot(projectRoot); }

void SetMcpServerWayRequest::validate() const {
  if (!ProjectSettingLimits::isMcpServerName(name)) throw McpLimits::notValid();
  McpLimits::checkProjectRoot(projectRoot);
}

McpServerWayDone readJSON(std::type_identity<McpServerWayDone>, const codec::Json&, codec::Reader&) { return {}; }

codec::Json writeJSON(const McpServerWayDone&, codec::Writer&) { return codec::Json::object(); }

}  // namespace nimbar
