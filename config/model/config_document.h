// One parsed settings file: its path, its tree and the SHA-256 of its exact bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/model/config_node.h"

namespace nimbar::config {

class ConfigDocument {
 public:
  // The largest settings file the reader accepts, in bytes (exactly this size is accepted).
  static constexpr std::int64_t maximumFileBytes = 1048576;

  // The hash of the raw bytes as read (a byte-order mark included); the bytes are not kept.
  static ConfigDocument fromRawText(std::string fileURL, ConfigNode root, std::string_view rawText);
  // A ready hash; one that is not 64 lowercase hexadecimal characters stops the process.
  ConfigDocument(std::string fileURL, ConfigNode root, std::string textHash);

  // The file's path (documents are read from local files only).
  const std::string& fileURL() const noexcept { return fileURL_; }
  const ConfigNode& root() const noexcept { return root_; }
  const std::string& textHash() const noexcept { return textHash_; }

  std::optional<ConfigNode::Located> locate(const KeyPath& path) const { return root_.locate(path); }
  const ConfigNode* node(const KeyPath& path) const noexcept { return root_.node(path); }

  bool operator==(const ConfigDocument&) const = default;

 private:
  std::string fileURL_;
  ConfigNode root_;
  std::string textHash_;
};

}  // namespace nimbar::config
