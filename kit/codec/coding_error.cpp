#include "kit/codec/coding_error.h"

#include <utility>

namespace nimbar::codec {

std::string pathText(const CodingPath& path) {
  std::string out;
  for (const auto& item : path) {
    if (!out.empty()) out += '/';
    out += item.key;
  }
  return out;
}

std::string_view decodeFailureName(DecodeFailure failure) {
  switch (failure) {
    case DecodeFailure::typeMismatch: return "typeMismatch";
    case DecodeFailure::valueNotFound: return "valueNotFound";
    case DecodeFailure::keyNotFound: return "keyNotFound";
    case DecodeFailure::dataCorrupted: return "dataCorrupted";
  }
  return "dataCorrupted";
}

namespace {
std::string joined(const CodingPath& path, const std::string& description) {
  auto text = pathText(path);
  return text.empty() ? description : text + ": " + description;
}
}  // namespace

DecodeError::DecodeError(DecodeFailure failure, CodingPath path, std::string description)
    : failure_(failure), path_(std::move(path)), description_(std::move(description)),
      what_(joined(path_, description_)) {}

EncodeError::EncodeError(CodingPath path, std::string description)
    : path_(std::move(path)), description_(std::move(description)),
      what_(joined(path_, description_)) {}

}  // namespace nimbar::codec
