// The access layer's own error: what SQLite reported (its extended result code and its text), or
// what the layer itself refuses with a code of the same family. It is deliberately not a
// NimbarError: callers decide which of these a user may see and how.
#pragma once

#include <exception>
#include <string>

namespace nimbar::storage {

class DatabaseError : public std::exception {
 public:
  // `code` is an SQLite result code, extended where SQLite gave one (SQLITE_CONSTRAINT_UNIQUE).
  DatabaseError(int code, std::string text) : code_(code), text_(std::move(text)) {}

  int code() const noexcept { return code_; }
  // The primary result code (SQLITE_CONSTRAINT for every constraint failure).
  int primaryCode() const noexcept { return code_ & 0xff; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string text_;
};

// A result row that does not give what its reader asked for: a column the row lacks, NULL in a
// column that must hold a value, or a value of a storage class that does not convert. Code
// SQLITE_MISMATCH.
class RowDecodingError : public DatabaseError {
 public:
  RowDecodingError(std::string column, std::string text);
  const std::string& column() const noexcept { return column_; }

 private:
  std::string column_;
};

}  // namespace nimbar::storage
