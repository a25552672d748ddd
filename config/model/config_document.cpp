#include "config/model/config_document.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kit/foundation/content_hash.h"

namespace nimbar::config {

ConfigDocument ConfigDocument::fromRawText(std::string fileURL, ConfigNode root, std::string_view rawText) {
  return ConfigDocument(std::move(fileURL), std::move(root), ContentHash::sha256Hex(rawText));
}

ConfigDocument::ConfigDocument(std::string fileURL, ConfigNode root, std::string textHash)
    : fileURL_(std::move(fileURL)), root_(std::move(root)), textHash_(std::move(textHash)) {
  if (!ContentHash::isSHA256Hex(textHash_)) {
    std::fputs("textHash must be 64 lowercase hex characters\n", stderr);
    std::abort();
  }
}

}  // namespace nimbar::config
