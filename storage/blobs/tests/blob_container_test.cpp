#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/blobs/blob_container.h"

// Any attempt of the decoder to allocate what a damaged header claims (up to 4 GiB) fails the test
// run instead of passing quietly.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=512"; }

namespace nimbar::storage {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string pattern(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  return s;
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(BlobContainer, RoundTripsEverySizeAroundTheChunk) {
  constexpr std::size_t chunk = BlobContainer::chunkBytes;
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk + 5}) {
    const std::string content = pattern(n);
    const std::string stored = BlobContainer::encode(content);
    EXPECT_TRUE(stored.ends_with("bv4$")) << n;
    if (n > 16) {
      EXPECT_LT(stored.size(), n) << n;  // the pattern compresses
    }
    const auto back = BlobContainer::decode(stored);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, content) << n;
  }
  EXPECT_EQ(BlobContainer::encode(""), "bv4$");
}

TEST(BlobContainer, IncompressibleChunksAreStoredAsTheyAre) {
  const std::string content = randomBytes(BlobContainer::chunkBytes + 100);
  const std::string stored = BlobContainer::encode(content);
  EXPECT_EQ(stored.substr(0, 4), "bv4-");
  EXPECT_EQ(stored.size(), content.size() + 2 * 8 + 4);
  EXPECT_EQ(stored.substr(8, 10), content.substr(0, 10));
  EXPECT_EQ(BlobContainer::decode(stored), content);
}

TEST(BlobContainer, ABlockMayReferBackIntoTheBlockBeforeIt) {
  // Block 1: 16 literals. Block 2: a 16-byte match 16 bytes back (in block 1), then 5 literals.
  const std::string stored = fromHex(
      "62763431 10000000 12000000 f001 30313233343536373839616263646566"
      "62763431 15000000 09000000 0c 1000 50 5657585959"
      "62763424");
  EXPECT_EQ(BlobContainer::decode(stored), "0123456789abcdef0123456789abcdefVWXYY");
  // Alone, the second block has nothing to refer to.
  EXPECT_FALSE(BlobContainer::decode(stored.substr(30)));
}

TEST(BlobContainer, DamagedFilesDoNotDecode) {
  const std::string good = BlobContainer::encode(pattern(1000));
  ASSERT_EQ(good.substr(0, 4), "bv41");
  std::string wrongSize = good;
  wrongSize[4] = static_cast<char>(wrongSize[4] + 1);  // declared one byte more than the block gives
  std::string shortPayload = good.substr(0, good.size() - 4);
  shortPayload.pop_back();
  struct Case {
    const char* name;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"bad magic", "bv42" + good.substr(4)},
      {"magic cut", "bv4"},
      {"truncated header", good.substr(0, 9)},
      {"short payload", shortPayload + "bv4$"},
      {"wrong declared size", wrongSize},
      {"no end marker", good.substr(0, good.size() - 4)},
      {"a trailing byte", good + "x"},
      {"an end marker twice", good + "bv4$"},
      {"stored block beyond the file", fromHex("62 76 34 2d ff ff ff ff 41 62763424")},
      {"compressed block beyond the file", fromHex("62 76 34 31 ff ff ff ff ff ff ff ff 00 62763424")},
      // 255 x 4 + 16 = 1036 is the most four encoded bytes can give.
      {"decoded size beyond the bound", fromHex("62 76 34 31 0d 04 00 00 04 00 00 00 1f 41 41 41 62763424")},
      {"decoded size far beyond the bound", fromHex("62 76 34 31 00 00 00 f0 04 00 00 00 1f 41 41 41 62763424")},
      {"garbage in a block", fromHex("62 76 34 31 20 00 00 00 04 00 00 00 ff ff ff ff 62763424")},
  };
  for (const Case& c : cases) EXPECT_FALSE(BlobContainer::decode(c.stored)) << c.name;
}

}  // namespace
}  // namespace nimbar::storage
