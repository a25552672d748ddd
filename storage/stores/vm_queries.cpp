#include "storage/stores/vm_queries.h"

#include <charconv>
#include <limits>
#include <string>

#include "kit/codec/enum_table.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/rows/image_rows.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::storage {
namespace {

// A decimal signed 64-bit number: an optional sign, then digits only, nothing else.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const int digit = ch - '0';
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

asio::awaitable<VMID> VMIDAllocator::next() {
  co_return co_await database_->write([](Connection& c) { return allocateVMID(c); });
}

VMID allocateVMID(Connection& c) {
  std::int64_t counter = 0;
  if (const std::optional<std::string> stored =
          c.query("SELECT value FROM app_state WHERE key = ?", VMIDAllocator::counterKey).text()) {
    const std::optional<std::int64_t> parsed = decimal(*stored);
    if (!parsed || *parsed < 0) {
      throw NimbarError(NimbarError::Code::internal,
                        "The VM counter in the database holds \"" + *stored + "\", which is not a number.");
    }
    counter = *parsed;
  }
  c.query("SELECT id FROM vms").each([&](const Row& row) {
    if (const std::optional<std::int64_t> n = VMID(row.text("id")).number(); n && *n > counter) counter = *n;
  });
  std::int64_t next;
  if (__builtin_add_overflow(counter, 1, &next)) throw NimbarError(NimbarError::Code::internal, "The VM counter overflowed.");
  c.execute("INSERT OR REPLACE INTO app_state (key, value) VALUES (?, ?)", VMIDAllocator::counterKey,
            std::to_string(next));
  return *VMID::fromNumber(next);
}

std::optional<VM> vm(Connection& c, const VMID& id) { return c.fetch(vmRows, id.rawValue()); }

std::vector<VM> vms(Connection& c, VMState state) {
  return c.query("SELECT * FROM vms WHERE state = ? ORDER BY createdAt, id", enumText(state)).all(readVM);
}

std::vector<VM> vmsLeftRunning(Connection& c) {
  return c.query("SELECT * FROM vms WHERE state <> 'stopped' ORDER BY createdAt, id").all(readVM);
}

std::vector<VM> vmsDue(Connection& c, std::int64_t at) {
  return c
      .query(
          "SELECT * FROM vms\nWHERE state = 'stopped' AND deleteAfter IS NOT NULL AND deleteAfter <= ?\n"
          "ORDER BY deleteAfter, id",
          at)
      .all(readVM);
}

void updateVM(Connection& c, const VMID& id, VMState state, std::optional<std::int64_t> startedAt,
              std::optional<std::int64_t> stoppedAt, std::optional<std::int64_t> deleteAfter) {
  const std::int64_t changed = c.execute(
      "UPDATE vms SET state = ?,\n    startedAt = COALESCE(?, startedAt),\n    stoppedAt = COALESCE(?, stoppedAt),\n"
      "    deleteAfter = COALESCE(?, deleteAfter)\nWHERE id = ?",
      enumText(state), startedAt, stoppedAt, deleteAfter, id.rawValue());
  if (changed == 0) throw NimbarError(NimbarError::Code::notFound, "The VM " + id.rawValue() + " does not exist.");
}

void deleteVM(Connection& c, const VMID& id) { c.execute("DELETE FROM vms WHERE id = ?", id.rawValue()); }

}  // namespace nimbar::storage
