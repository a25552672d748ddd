#include "storage/db/database_error.h"

#include <sqlite3.h>

namespace nimbar::storage {

RowDecodingError::RowDecodingError(std::string column, std::string text)
    : DatabaseError(SQLITE_MISMATCH, std::move(text)), column_(std::move(column)) {}

}  // namespace nimbar::storage
