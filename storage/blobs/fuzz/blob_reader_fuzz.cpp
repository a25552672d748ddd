// Puts arbitrary bytes in place of a blob file and reads it through BlobReader::get: the file is
// bounded, decoded and checked against its hash, and every failure is one of the reader's own
// errors. The first 32 bytes of a longer input choose the hash (as hex), so that inputs whose
// content matches can be found too.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kit/foundation/content_hash.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/blobs/blob_store.h"

namespace {

// A private folder for the one blob file, removed when the fuzzer exits.
struct Scratch {
  std::filesystem::path root;
  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "nimbar-blob-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    root = t;
    std::filesystem::create_directory(root / "blobs");
  }
  ~Scratch() {
    std::error_code ignored;  // best effort: the folder is private and temporary
    std::filesystem::remove_all(root, ignored);
  }
};

const nimbar::storage::BlobReader& reader() {
  static const Scratch scratch;
  static const nimbar::storage::BlobReader r{nimbar::storage::DataFolder(scratch.root)};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string hash = nimbar::ContentHash::sha256Hex(std::string_view("fixed"));
  if (bytes.size() >= 32) {
    static constexpr char kHex[] = "0123456789abcdef";
    hash.clear();
    for (std::size_t i = 0; i < 32; ++i) {
      hash += kHex[static_cast<unsigned char>(bytes[i]) >> 4];
      hash += kHex[static_cast<unsigned char>(bytes[i]) & 0xF];
    }
    bytes.remove_prefix(32);
  }
  const std::filesystem::path file = reader().path(hash);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  try {
    const std::string content = reader().get(hash);
    if (nimbar::ContentHash::sha256Hex(std::string_view(content)) != hash) std::abort();
  } catch (const nimbar::NimbarError& e) {
    if (e.code() != nimbar::NimbarError::Code::internal || !e.message().starts_with("The blob " + hash + " is damaged: "))
      std::abort();
  }
  std::filesystem::remove(file);
  return 0;
}
