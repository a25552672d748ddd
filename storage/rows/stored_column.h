// The column rules every row reader and writer follows: one column per field under the field's
// name; identifiers and enums as their raw text; booleans as 1 and 0 (any non-zero integer reads
// as true); absent optionals as NULL; structured values as compact JSON with sorted keys and plain
// slashes. A stored value that does not read back is a damaged row: the internal error
// "A database row is damaged: column <name> <problem>." A missing column or a NULL in a required
// one is the access layer's own decoding error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/codec/enum_table.h"
#include "kit/codec/record.h"
#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/db/statement.h"

namespace nimbar::storage {

struct StoredColumn {
  // The damaged-row error (returned, not thrown). The row's values never enter the message.
  static NimbarError invalid(const Row& row, std::string_view column, std::string_view problem);

  // The JSON text of a structured value. A value the encoder refuses (a non-finite number, text
  // that is not UTF-8) fails internal with the column's name, never with the library's text.
  template <class T>
  static std::string json(const T& value, std::string_view column) {
    try {
      return encodeJSON(value);
    } catch (const std::exception&) {
      throw encodeFailure(column);
    }
  }
  template <class T>
  static std::optional<std::string> json(const std::optional<T>& value, std::string_view column) {
    if (!value) return std::nullopt;
    return json(*value, column);
  }

  // NULL gives none; text that does not decode into T is a damaged row.
  template <class T>
  static std::optional<T> json(const Row& row, std::string_view column) {
    const std::optional<std::string> text = row.optionalText(column);
    if (!text) return std::nullopt;
    try {
      return decodeJSON<T>(*text);
    } catch (const std::exception&) {
      throw invalid(row, column, "is not the JSON it should be");
    }
  }

  // The case whose raw text equals the column's text exactly (case-sensitive).
  template <codec::TabledEnum E>
  static E raw(const Row& row, std::string_view column) {
    return rawText<E>(row, column, row.text(column));
  }
  template <codec::TabledEnum E>
  static std::optional<E> rawIfPresent(const Row& row, std::string_view column) {
    const std::optional<std::string> text = row.optionalText(column);
    if (!text) return std::nullopt;
    return rawText<E>(row, column, *text);
  }

  // Required integer; every non-zero value is true.
  static bool boolean(const Row& row, std::string_view column);

  static RunID runId(const Row& row, std::string_view column);
  static std::optional<RunID> optionalRunId(const Row& row, std::string_view column);
  static std::optional<AnyImageID> optionalImageId(const Row& row, std::string_view column);

 private:
  static NimbarError encodeFailure(std::string_view column);
  static NimbarError unknownValue(const Row& row, std::string_view column, std::string_view text);

  template <codec::TabledEnum E>
  static E rawText(const Row& row, std::string_view column, std::string_view text) {
    if (const auto value = enumFrom<E>(text)) return *value;
    throw unknownValue(row, column, text);
  }
};

}  // namespace nimbar::storage
