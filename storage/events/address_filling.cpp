#include "storage/events/address_filling.h"

#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "storage/db/connection.h"
#include "storage/events/public_address.h"
#include "storage/events/sql_text.h"

namespace nimbar::storage {
namespace {

struct ConnectionKey {
  std::string run;
  std::int64_t id = 0;
  std::string host;
  bool operator==(const ConnectionKey&) const = default;
  bool operator<(const ConnectionKey& o) const { return std::tie(run, id, host) < std::tie(o.run, o.id, o.host); }
};

std::optional<ConnectionKey> missingAddressKey(const Event& event) {
  const auto id = AddressFilling::missingAddressConnection(event);
  if (!id) return std::nullopt;
  const RecordJSON* host = event.attrs->member("host");
  const std::string* hostText = host ? host->asString() : nullptr;
  return ConnectionKey{event.runId.rawValue(), *id, hostText ? *hostText : std::string()};
}

struct Found {
  std::optional<std::string> own;
  std::optional<std::string> best;  // the best public candidate
  std::int64_t bestStart = 0;
};

}  // namespace

std::optional<std::int64_t> AddressFilling::missingAddressConnection(const Event& event) {
  if (!event.attrs || !event.attrs->asObject()) return std::nullopt;
  const RecordJSON* id = event.attrs->member("connectionId");
  const std::int64_t* number = id ? id->asInt() : nullptr;
  if (!number || *number < 0) return std::nullopt;
  const RecordJSON* address = event.attrs->member("address");
  const std::string* text = address ? address->asString() : nullptr;
  if (text && !text->empty()) return std::nullopt;
  return *number;
}

std::vector<Event> fillingAddresses(Connection& connection, std::vector<Event> events) {
  std::vector<ConnectionKey> keys;
  std::map<ConnectionKey, std::size_t> position;
  std::vector<std::optional<std::size_t>> keyOfEvent(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto key = missingAddressKey(events[i]);
    if (!key) continue;
    auto [it, added] = position.emplace(*key, keys.size());
    if (added) keys.push_back(std::move(*key));
    keyOfEvent[i] = it->second;
  }
  if (keys.empty()) return events;

  std::string array = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) array += ',';
    array += "{\"run\":" + sql::jsonString(keys[i].run) + ",\"id\":" + std::to_string(keys[i].id) +
             ",\"host\":" + sql::jsonString(keys[i].host) + "}";
  }
  array += ']';

  std::vector<Found> found(keys.size());
  connection
      .query("SELECT json_extract(p.value, '$.run') AS runId,\n"
             "json_extract(p.value, '$.id') AS id,\n"
             "json_extract(p.value, '$.host') AS host,\n"
             "c.address AS address,\n"
             "MAX(c.id = json_extract(p.value, '$.id')) AS own,\n"
             "MAX(c.startTs) AS lastStart\n"
             "FROM json_each(?) AS p\n"
             "JOIN connections c\n"
             "ON c.runId = json_extract(p.value, '$.run')\n"
             "AND (c.id = json_extract(p.value, '$.id')\n"
             "OR (c.name = json_extract(p.value, '$.host') AND c.protocol != 'dns'))\n"
             "WHERE c.address IS NOT NULL AND c.address != ''\n"
             "GROUP BY p.key, c.address\n"
             "ORDER BY own DESC, lastStart DESC\n"
             "LIMIT ?",
             array, static_cast<std::int64_t>(keys.size()) * AddressFilling::maxAddressesPerKey)
      .each([&](const Row& row) {
        const ConnectionKey key{row.text("runId"), row.int64("id"), row.text("host")};
        const auto it = position.find(key);
        if (it == position.end()) return;
        Found& f = found[it->second];
        std::string address = row.text("address");
        if (row.optionalInt64("own").value_or(0) == 1) f.own = address;
        if (PublicAddress::isPublic(address)) {
          const std::int64_t start = row.optionalInt64("lastStart").value_or(0);
          if (!f.best || start > f.bestStart || (start == f.bestStart && address < *f.best)) {
            f.best = std::move(address);
            f.bestStart = start;
          }
        }
      });

  std::vector<std::optional<std::string>> resolved(keys.size());
  bool any = false;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const Found& f = found[k];
    if (f.own && PublicAddress::isPublic(*f.own)) {
      resolved[k] = f.own;
    } else if (f.best) {
      resolved[k] = f.best;
    } else {
      resolved[k] = f.own;
    }
    any = any || resolved[k].has_value();
  }
  if (!any) return events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!keyOfEvent[i] || !resolved[*keyOfEvent[i]]) continue;
    RecordJSON::Object attrs = *events[i].attrs->asObject();
    attrs.insert_or_assign("address", RecordJSON(*resolved[*keyOfEvent[i]]));
    events[i].attrs = RecordJSON(std::move(attrs));
  }
  return events;
}

}  // namespace nimbar::storage
