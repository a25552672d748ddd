#include "kit/foundation/identifiers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>
#include <unordered_set>

namespace nimbar {
namespace {

constexpr std::string_view kExample = "01HF7YAT000000000000000000";  // 1,700,000,000,000 ms

UInt128 u128(std::uint64_t hi, std::uint64_t lo) { return (UInt128(hi) << 64) | lo; }

TEST(ULID, TextFormRoundTrips) {
  const ULID t(1'700'000'000'000ULL, std::span<const std::uint8_t>());
  EXPECT_EQ(t.string(), kExample);
  EXPECT_EQ(t.timeMilliseconds(), 1'700'000'000'000ULL);
  EXPECT_EQ(ULID().string(), "00000000000000000000000000");
  const ULID max(~UInt128(0));
  EXPECT_EQ(max.string(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(ULID::fromString(max.string()), max);
  const ULID mixed(u128(0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL));
  EXPECT_EQ(ULID::fromString(mixed.string()), mixed);
}

TEST(ULID, ParsesOnlyAlphabetTexts) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"01HF7YAT000000000000000000", true},
      {"01hf7yat000000000000000000", true},
      {"01HF7YAT00000000000000000", false},    // 25
      {"01HF7YAT0000000000000000000", false},  // 27
      {"81HF7YAT000000000000000000", false},   // above 7 first
      {"Z1HF7YAT000000000000000000", false},
      {"71HF7YAT000000000000000000", true},
      {"01HF7YAT00000000000000000I", false},
      {"01HF7YAT00000000000000000l", false},
      {"01HF7YAT00000000000000000O", false},
      {"01HF7YAT00000000000000000u", false},
      {"01HF7YAT00000000000-000000", false},
      {"01HF7YAT00000000000 000000", false},
      {"01HF7YAT0000000000000000\xC3\x9F", false},  // ß upper-cases to "SS" in Unicode
      {"01HF7YAT00000000000000000\xC5\xBF", false},  // long s upper-cases to "S"
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ULID::fromString(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(ULID::fromString("01hf7yat000000000000000000"), ULID::fromString(kExample));
}

TEST(ULID, MadeFromTimeAndBytes) {
  const std::uint8_t two[] = {0xAB, 0xCD};
  EXPECT_EQ(ULID(0, two).value, UInt128(0xABCD) << 64);
  const std::uint8_t twelve[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(ULID(0, twelve).value, u128(0x0102, 0x030405060708090AULL));
  // Only the low 48 bits of the time are kept.
  EXPECT_EQ(ULID((1ULL << 48) + 5, std::span<const std::uint8_t>()).timeMilliseconds(), 5u);
  EXPECT_EQ(ULID(~0ULL, std::span<const std::uint8_t>()).timeMilliseconds(), (1ULL << 48) - 1);
}

TEST(ULID, OrdersAsUnsigned128Bits) {
  const ULID a(u128(0, ~0ULL)), b(u128(1, 0)), c(u128(~0ULL, 0));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(a.string(), b.string());
  EXPECT_LT(b.string(), c.string());
  EXPECT_NE(std::hash<ULID>{}(a), std::hash<ULID>{}(b));
}

TEST(ULID, JSONForm) {
  EXPECT_EQ(encodeJSON(ULID::fromString(kExample).value()), "\"01HF7YAT000000000000000000\"");
  EXPECT_EQ(decodeJSON<ULID>("\"01hf7yat000000000000000000\"").string(), kExample);
  try {
    (void)decodeJSON<std::vector<ULID>>("[\"01HF7YAT000000000000000000\", \"nope\"]");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.failure(), codec::DecodeFailure::dataCorrupted);
    EXPECT_EQ(e.pathText(), "1");
    EXPECT_EQ(e.description(), "Not a ULID: nope");
  }
  try {
    (void)decodeJSON<ULID>("12");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.failure(), codec::DecodeFailure::typeMismatch);
  }
}

struct Scripted {
  std::vector<std::uint64_t> times;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(10, 0);
  std::size_t calls = 0;
  std::size_t randomCalls = 0;
};

ULIDGenerator scriptedGenerator(Scripted& s) {
  return ULIDGenerator([&s] { return s.times[std::min(s.calls++, s.times.size() - 1)]; },
                       [&s](std::int64_t n) {
                         ++s.randomCalls;
                         EXPECT_EQ(n, 10);
                         return s.bytes;
                       });
}

TEST(ULIDGenerator, CountsUpWhenTheCandidateIsNotLarger) {
  Scripted s{{1000}};
  s.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  auto gen = scriptedGenerator(s);
  const ULID c(1000, s.bytes);
  EXPECT_EQ(gen.next(), c);
  EXPECT_EQ(gen.next().value, c.value + 1);
  EXPECT_EQ(gen.next().value, c.value + 2);
  EXPECT_EQ(s.randomCalls, 3u);  // bytes are drawn even when the candidate is not taken
}

TEST(ULIDGenerator, FirstZeroCandidateYieldsOne) {
  Scripted s{{0}};
  auto gen = scriptedGenerator(s);
  EXPECT_EQ(gen.next().value, UInt128(1));
}

TEST(ULIDGenerator, ClockGoingBackKeepsTheLatestTime) {
  Scripted s{{5000, 4000, 4500, 5000, 5001}};
  auto gen = scriptedGenerator(s);
  const ULID first = gen.next();
  EXPECT_EQ(first.timeMilliseconds(), 5000u);
  for (int i = 1; i <= 3; ++i) {
    const ULID v = gen.next();
    EXPECT_EQ(v.value, first.value + static_cast<UInt128>(i));
    EXPECT_EQ(v.timeMilliseconds(), 5000u);
  }
  EXPECT_EQ(gen.next(), ULID(5001, s.bytes));
}

TEST(ULIDGenerator, CarriesFromTheRandomPartIntoTheTime) {
  Scripted s{{0}};
  s.bytes = std::vector<std::uint8_t>(10, 0xFF);
  auto gen = scriptedGenerator(s);
  EXPECT_EQ(gen.next().string(), "0000000000ZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(gen.next().string(), "00000000010000000000000000");
}

TEST(ULIDGenerator, DefaultsGiveTheCurrentTimeAndStrictOrderAcrossThreads) {
  ULIDGenerator gen;
  const auto before = ULIDGenerator::systemClock();
  const ULID one = gen.next();
  EXPECT_GE(one.timeMilliseconds(), before);
  EXPECT_LE(one.timeMilliseconds(), ULIDGenerator::systemClock());
  EXPECT_EQ(ULIDGenerator::secureRandom(-3).size(), 0u);
  EXPECT_EQ(ULIDGenerator::millisecondsSince1970(1'700'000'000, 999'999'999), 1'700'000'000'999u);
  EXPECT_EQ(ULIDGenerator::millisecondsSince1970(-1, 500'000'000), 0u);  // before 1970
  EXPECT_EQ(ULIDGenerator::millisecondsSince1970(INT64_MAX, 0), UINT64_MAX);
  EXPECT_EQ(ULIDGenerator::secureRandom(33).size(), 33u);

  std::vector<std::vector<ULID>> perThread(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : perThread)
      threads.emplace_back([&gen, &out] {
        for (int i = 0; i < 500; ++i) out.push_back(gen.next());
      });
  }
  std::set<ULID> all;
  for (const auto& values : perThread) {
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    all.insert(values.begin(), values.end());
  }
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_LT(one, *all.begin());
}

TEST(PrefixedID, AcceptsOnlyItsOwnPrefixAndKeepsTheText) {
  const std::string lower = "run_01hf7yat000000000000000000";
  const auto id = RunID::fromRawValue(lower);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->rawValue(), lower);
  EXPECT_EQ(id->ulid().string(), kExample);
  EXPECT_NE(*id, RunID::fromRawValue("run_01HF7YAT000000000000000000").value());
  EXPECT_EQ(RunID(ULID::fromString(kExample).value()).rawValue(), "run_01HF7YAT000000000000000000");

  for (const std::string_view bad : {"RUN_01HF7YAT000000000000000000", "img_01HF7YAT000000000000000000",
                                     "run_", "run_01HF7YAT00000000000000000", "run01HF7YAT000000000000000000",
                                     "run_01HF7YAT000000000000000000 "}) {
    EXPECT_FALSE(RunID::fromRawValue(bad)) << bad;
  }
  EXPECT_TRUE(MemoryProposalID::fromRawValue("mprop_01HF7YAT000000000000000000"));
}

TEST(PrefixedID, GeneratedIdsSortByCreation) {
  ULIDGenerator gen;
  const BuildID a(gen), b(gen);
  EXPECT_TRUE(a.rawValue().starts_with("build_"));
  EXPECT_LT(a, b);
  EXPECT_LT(a.ulid(), b.ulid());
  const std::unordered_set<BuildID> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

TEST(PrefixedID, JSONFormNamesTheExpectedPrefix) {
  EXPECT_EQ(encodeJSON(RunID::fromRawValue("run_01hf7yat000000000000000000").value()),
            "\"run_01hf7yat000000000000000000\"");
  try {
    (void)decodeJSON<RunID>("\"img_01HF7YAT000000000000000000\"");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.failure(), codec::DecodeFailure::dataCorrupted);
    EXPECT_EQ(e.description(), "Not a run_ id: img_01HF7YAT000000000000000000");
  }
}

TEST(VMID, NumbersAndTheirTexts) {
  struct Case {
    std::int64_t number;
    std::optional<std::string_view> text;
  };
  const Case made[] = {{1, "vm-001"}, {42, "vm-042"}, {999, "vm-999"}, {1000, "vm-1000"},
                       {INT64_MAX, "vm-9223372036854775807"}, {0, std::nullopt}, {-5, std::nullopt}};
  for (const auto& c : made) {
    const auto id = VMID::fromNumber(c.number);
    EXPECT_EQ(id ? std::optional<std::string_view>(id->rawValue()) : std::nullopt, c.text) << c.number;
    if (id) {
      EXPECT_EQ(id->number(), c.number);
    }
  }
  struct Parse {
    std::string_view text;
    std::optional<std::int64_t> number;
  };
  const Parse parsed[] = {
      {"vm-007", 7},           {"vm-1000", 1000},          {"vm-07", std::nullopt},
      {"vm-0007", std::nullopt}, {"vm-000", std::nullopt}, {"VM-001", std::nullopt},
      {"vm-12a", std::nullopt}, {"vm-", std::nullopt},     {"vm-9223372036854775807", INT64_MAX},
      {"vm-9223372036854775808", std::nullopt},            {"vm-12345678901234567890", std::nullopt},
      {"vm-+12", std::nullopt}, {"vm- 12", std::nullopt},
  };
  for (const auto& c : parsed) EXPECT_EQ(VMID(std::string(c.text)).number(), c.number) << c.text;
}

TEST(VMID, OrderIsNumericForWellFormedIdsAndTransitive) {
  EXPECT_LT(VMID("vm-999"), VMID("vm-1000"));
  EXPECT_LT(VMID("vm-001"), VMID("vm-abc"));
  EXPECT_LT(VMID("vm-abc"), VMID("vm-abd"));
  EXPECT_EQ(VMID("vm-007") <=> VMID("vm-007"), std::strong_ordering::equal);
  std::vector<VMID> ids{VMID("vm-5x"), VMID("vm-1000"), VMID("vm-999"), VMID("other"), VMID("vm-002")};
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(id.rawValue());
  EXPECT_EQ(texts, (std::vector<std::string>{"vm-002", "vm-999", "vm-1000", "other", "vm-5x"}));
}

TEST(VMID, JSONTakesAnyText) {
  const auto id = decodeJSON<VMID>("\"not a vm\"");
  EXPECT_EQ(id.rawValue(), "not a vm");
  EXPECT_FALSE(id.number());
  EXPECT_EQ(encodeJSON(VMID("vm-042")), "\"vm-042\"");
}

TEST(AnyImageID, PicksTheCaseByPrefix) {
  struct Case {
    std::string_view text;
    std::optional<AnyImageID::Case> kind;
  };
  const Case cases[] = {
      {"img_01HF7YAT000000000000000000", AnyImageID::Case::golden},
      {"base_01HF7YAT000000000000000000", AnyImageID::Case::base},
      {"cimg_01HF7YAT000000000000000000", AnyImageID::Case::custom},
      {"build_01HF7YAT000000000000000000", std::nullopt},
      {"img_nope", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = AnyImageID::fromRawValue(c.text);
    EXPECT_EQ(id ? std::optional(id->kind()) : std::nullopt, c.kind) << c.text;
    if (id) {
      EXPECT_EQ(id->rawValue(), c.text);
    }
  }
  const auto golden = AnyImageID::fromRawValue("img_01HF7YAT000000000000000000").value();
  EXPECT_EQ(golden, AnyImageID(ImageID::fromRawValue("img_01HF7YAT000000000000000000").value()));
  EXPECT_EQ(decodeJSON<AnyImageID>("\"cimg_01HF7YAT000000000000000000\"").kind(), AnyImageID::Case::custom);
  EXPECT_EQ(encodeJSON(golden), "\"img_01HF7YAT000000000000000000\"");
  try {
    (void)decodeJSON<AnyImageID>("\"build_01HF7YAT000000000000000000\"");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.description(), "Not an img_, base_ or cimg_ id: build_01HF7YAT000000000000000000");
  }
}

TEST(NewUUIDText, IsAVersion4UUIDInTheCaseAsked) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string lower = newUUIDText();
    EXPECT_TRUE(AgentSessionId::isValid(lower)) << lower;
    EXPECT_EQ(lower[14], '4') << lower;
    EXPECT_NE(std::string_view("89ab").find(lower[19]), std::string_view::npos) << lower;
    seen.insert(lower);
    const std::string upper = newUUIDText(UUIDLetters::upper);
    ASSERT_EQ(upper.size(), 36u);
    EXPECT_EQ(upper.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << upper;
    EXPECT_EQ(upper[14], '4');
    std::string lowered = upper;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(AgentSessionId::isValid(lowered)) << upper;
  }
  EXPECT_EQ(seen.size(), 64u);  // 122 random bits: a repeat means the bytes are not random
}

TEST(AgentSessionId, ValidatesLowercaseUUIDs) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", false},
      {" 123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentSessionId::isValid(c.text), c.ok) << c.text;
}

TEST(AgentSessionId, SubstitutesEveryPlaceholder) {
  const std::string id = "123e4567-e89b-12d3-a456-426614174000";
  const std::vector<std::string> args{"--resume", "{session}", "a{session}b{session}", "{SESSION}", "{session"};
  EXPECT_EQ(AgentSessionId::substitute(args, id),
            (std::vector<std::string>{"--resume", id, "a" + id + "b" + id, "{SESSION}", "{session"}));
  EXPECT_EQ(AgentSessionId::substitute({"xx", "xxx"}, "xx", id), (std::vector<std::string>{id, id + "x"}));
  EXPECT_FALSE(AgentSessionId::substitute({"no placeholder"}, "not-a-session"));
  // An empty placeholder matches nothing.
  EXPECT_EQ(AgentSessionId::substitute(args, "", id), args);
  EXPECT_EQ(AgentSessionId::substitute({}, id), std::vector<std::string>{});
}

}  // namespace
}  // namespace nimbar
