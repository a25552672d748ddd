#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/run/tests/frame_test_support.h"
#include "kit/run/bulk_frame.h"

namespace nimbar {
namespace {

using testing_support::hex;
using testing_support::refusalOf;

Bytes fileHeader(std::uint16_t mode, std::uint64_t size, std::string_view path) {
  Bytes out;
  for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<std::byte>((mode >> s) & 0xFF));
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::byte>((size >> s) & 0xFF));
  const Bytes p = toBytes(path);
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes endPayload(std::uint32_t files, std::uint64_t bytes, std::uint32_t skipped) {
  Bytes out;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::byte>((files >> s) & 0xFF));
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::byte>((bytes >> s) & 0xFF));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::byte>((skipped >> s) & 0xFF));
  return out;
}

TEST(BulkFrame, DecodeRefusals) {
  const std::string m = "Refused a vsock message (bulk): ";
  const std::string file = "Refused a vsock message (bulk, file): ";
  const std::string end = "Refused a vsock message (bulk, end): ";
  struct Case {
    std::uint8_t type;
    Bytes payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1, fileHeader(0644, 1, ""), m + "file frame: 10 bytes, not 11 to 1034."},
      {1, fileHeader(0644, 1, std::string(1024, 'a')), "accepted"},
      {1, fileHeader(0644, 1, std::string(1025, 'a')), m + "file frame: 1035 bytes, not 11 to 1034."},
      {1, fileHeader(0644, 67108864, "a"), "accepted"},
      // The size is refused before the path is looked at.
      {1, fileHeader(0644, 67108865, "/etc"), file + "\"size\" is 67108865, more than 67108864."},
      // A size with the top bit set is compared unsigned, never as a negative number.
      {1, fileHeader(0644, 0xFFFFFFFFFFFFFFFFULL, "a"), file + "\"size\" is 18446744073709551615, more than 67108864."},
      {1, fileHeader(0644, 0x8000000000000000ULL, "a"), file + "\"size\" is 9223372036854775808, more than 67108864."},
      {1, fileHeader(0644, 1, "\xC3\x28"), file + "\"path\" is not valid UTF-8."},
      {1, fileHeader(0x200, 1, "a"), file + "\"mode\" is 512, outside 0 to 511."},
      {1, fileHeader(0644, 1, "/etc"), file + "\"path\" holds a character it may not hold."},
      {1, fileHeader(0644, 1, "a//b"), file + "\"path\" holds a character it may not hold."},
      {1, fileHeader(0644, 1, "a/"), file + "\"path\" holds a character it may not hold."},
      {1, fileHeader(0644, 1, "./a"), file + "\"path\" holds a character it may not hold."},
      {1, fileHeader(0644, 1, "a/../b"), file + "\"path\" holds a character it may not hold."},
      {1, fileHeader(0644, 1, "a\tb"), file + "\"path\" holds a character it may not hold."},
      {1, fileHeader(0644, 1, "notes/plan.txt"), "accepted"},
      {2, {}, "Refused a vsock message (bulk, data): 0 bytes, not 1 to 262144."},
      {2, Bytes(262145), "Refused a vsock message (bulk, data): 262145 bytes, not 1 to 262144."},
      {2, Bytes(262144), "accepted"},
      {3, Bytes(15), m + "end frame: 15 bytes, not 16."},
      {3, endPayload(20001, 0, 0), end + "\"files\" is 20001, outside 0 to 20000."},
      {3, endPayload(0, 268435457, 0), end + "\"bytes\" is 268435457, more than 268435456."},
      {3, endPayload(0, 0xFFFFFFFFFFFFFFFFULL, 0), end + "\"bytes\" is 18446744073709551615, more than 268435456."},
      {3, endPayload(0, 0, 4294967295u), "accepted"},
      {4, hex({0}), m + "abort frame: 1 bytes, not 0."},
      {4, {}, "accepted"},
      {7, {}, "Refused a vsock frame: unknown frame type 0x7."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusalOf([&] { BulkFrame::decode(Frame(c.type, c.payload)); }), c.want) << int(c.type) << " " << c.payload.size();
}

TEST(BulkFrame, EncodedLayout) {
  const Frame file = BulkFrame(BulkFrame::File{".a", 420, 3}).frame();
  EXPECT_EQ(file.type(), 1);
  EXPECT_EQ(file.payload(), hex({0x01, 0xA4, 0, 0, 0, 0, 0, 0, 0, 3, 0x2E, 0x61}));
  const Frame end = BulkFrame(BulkFrame::End{1, 3, 0}).frame();
  EXPECT_EQ(end.type(), 3);
  EXPECT_EQ(end.payload(), hex({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}));
  EXPECT_EQ(BulkFrame(BulkFrame::Abort{}).frame().payload(), Bytes{});
}

TEST(BulkFrame, ValidateRefusesBeforeWriting) {
  EXPECT_EQ(refusalOf([] { BulkFrame(BulkFrame::File{"", 0, 0}).frame(); }),
            "Refused a vsock message (bulk, file): \"path\" is empty.");
  EXPECT_EQ(refusalOf([] { BulkFrame(BulkFrame::File{std::string(1025, 'a'), 0, 0}).frame(); }),
            "Refused a vsock message (bulk, file): \"path\" is 1025 bytes, more than 1024.");
  EXPECT_EQ(refusalOf([] { BulkFrame(BulkFrame::File{"a", 0, -1}).frame(); }),
            "Refused a vsock message (bulk, file): \"size\" is -1, outside 0 to 67108864.");
  EXPECT_EQ(refusalOf([] { BulkFrame(BulkFrame::End{0, 0, -1}).frame(); }),
            "Refused a vsock message (bulk, end): \"skipped\" is -1, outside 0 to 4294967295.");
}

TEST(BulkFrame, RoundTripsAndHashesConsistently) {
  const std::vector<BulkFrame> frames = {BulkFrame::File{"d/caf\u00e9", 0755, 0}, BulkFrame::Data{hex({1, 2})},
                                         BulkFrame::End{20000, 268435456, 4294967295}, BulkFrame::Abort{}};
  for (const auto& f : frames) {
    const BulkFrame back = BulkFrame::decode(f.frame());
    EXPECT_EQ(back, f);
    EXPECT_EQ(std::hash<BulkFrame>{}(back), std::hash<BulkFrame>{}(f));
  }
  auto decoder = BulkFrame::makeDecoder();
  const Bytes big = hex({0, 4, 0, 1, 2});
  std::span<const std::byte> rest(big);
  EXPECT_EQ(refusalOf([&] { decoder.next(rest); }),
            "Refused a vsock frame: the payload is 262145 bytes, more than the limit of 262144.");
}

}  // namespace
}  // namespace nimbar
