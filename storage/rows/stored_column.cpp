#include "storage/rows/stored_column.h"

namespace nimbar::storage {

using Code = NimbarError::Code;

NimbarError StoredColumn::invalid(const Row&, std::string_view column, std::string_view problem) {
  return NimbarError(Code::internal, "A database row is damaged: column " + std::string(column) + " " + std::string(problem) + ".");
}

NimbarError StoredColumn::encodeFailure(std::string_view column) {
  return NimbarError(Code::internal, "A database row could not be written: column " + std::string(column) +
                                         " holds a value that cannot be written as JSON.");
}

NimbarError StoredColumn::unknownValue(const Row& row, std::string_view column, std::string_view text) {
  return invalid(row, column, "holds the unknown value \"" + std::string(text) + "\"");
}

bool StoredColumn::boolean(const Row& row, std::string_view column) { return row.int64(column) != 0; }

RunID StoredColumn::runId(const Row& row, std::string_view column) {
  const std::string text = row.text(column);
  if (auto id = RunID::fromRawValue(text)) return *id;
  throw invalid(row, column, "holds \"" + text + "\", which is not a run id");
}

std::optional<RunID> StoredColumn::optionalRunId(const Row& row, std::string_view column) {
  if (row.isNull(column)) return std::nullopt;
  return runId(row, column);
}

std::optional<AnyImageID> StoredColumn::optionalImageId(const Row& row, std::string_view column) {
  const std::optional<std::string> text = row.optionalText(column);
  if (!text) return std::nullopt;
  if (auto id = AnyImageID::fromRawValue(*text)) return *id;
  throw invalid(row, column, "holds \"" + *text + "\", which is no image id");
}

}  // namespace nimbar::storage
