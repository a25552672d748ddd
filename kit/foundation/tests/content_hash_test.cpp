#include "kit/foundation/content_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/codec/bytes.h"

namespace nimbar::test {
namespace {

TEST(ContentHash, KnownDigestsInLowercaseHex) {
  EXPECT_EQ(ContentHash::sha256Hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ContentHash::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ContentHash::sha256Hex(toBytes("abc")), ContentHash::sha256Hex("abc"));
  EXPECT_EQ(ContentHash::sha256Hex({"a", "", "bc"}), ContentHash::sha256Hex("abc"));
  // Embedded NUL bytes are part of the input.
  EXPECT_NE(ContentHash::sha256Hex(std::string_view("a\0b", 3)), ContentHash::sha256Hex("ab"));
  // No normalisation: precomposed and decomposed "é" differ.
  EXPECT_NE(ContentHash::sha256Hex("caf\xC3\xA9"), ContentHash::sha256Hex("cafe\xCC\x81"));
  const std::string big(1 << 20, 'x');
  EXPECT_TRUE(ContentHash::isSHA256Hex(ContentHash::sha256Hex(big)));
}

TEST(ContentHash, StreamFedInPiecesMatchesTheWholeDigest) {
  SHA256Stream empty;
  EXPECT_EQ(empty.finishHex(), ContentHash::sha256Hex(std::string_view()));
  SHA256Stream pieces;
  pieces.update(toBytes("a"));
  pieces.update({});
  pieces.update(toBytes("bc"));
  EXPECT_EQ(pieces.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ContentHash, StreamDigestSoFarLeavesTheStreamGoing) {
  SHA256Stream stream;
  stream.update(toBytes("a"));
  const auto early = stream.digestSoFar();
  stream.update(toBytes("bc"));
  SHA256Stream justA;
  justA.update(toBytes("a"));
  EXPECT_EQ(early, justA.finishBytes());
  const auto whole = stream.finishBytes();
  EXPECT_EQ(static_cast<unsigned char>(whole[0]), 0xba);
  EXPECT_EQ(static_cast<unsigned char>(whole[31]), 0xad);
}

TEST(ContentHash, IsSHA256HexAcceptsOnlyTheExactForm) {
  const std::string zeros(64, '0');
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {zeros, true},
      {good, true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
      {"sha256:" + good, false},
      {good.substr(1) + "\n", false},
      {good.substr(1) + "g", false},
      {"/" + good.substr(1), false},
      {":" + good.substr(1), false},
      {"`" + good.substr(1), false},
      {std::string(62, '0') + "\xC3\xA9", false},  // 64 bytes, not 64 characters of the set
      {std::string(63, '0') + "\xC3\xA9", false},  // 64 characters, 65 bytes
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentHash::isSHA256Hex(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace nimbar::test
