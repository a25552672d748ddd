#include "kit/foundation/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace nimbar::test {
namespace {

std::string failureOf(const auto& encodeCall) {
  try {
    encodeCall();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::internal);
    return e.message();
  }
  ADD_FAILURE() << "did not fail";
  return {};
}

TEST(CanonicalJSON, NumberAndKeyOrderTables) {
  const double two53 = 9007199254740992.0;
  const struct {
    double value;
    const char* text;
  } numbers[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {two53, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e22, "1e+22"},
      {0.000001, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.23e-18, "1.23e-18"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {0.5, "0.5"},
      {-two53 - 2, "-9007199254740994"},
      {4.35, "4.35"},
      {1e300 * 10, "1e+301"},
      {123456789012345678901234.0, "1.2345678901234569e+23"},  // the nearer of two shortest,
  };
  for (const auto& n : numbers) EXPECT_EQ(CanonicalJSON::formatNumber(n.value), n.text) << n.text;
  EXPECT_EQ(CanonicalJSON::encode(JSONValue::array({1e21, 0.000001, -0.0, 1.5})), "[1e+21,0.000001,0,1.5]");

  const auto keys = JSONValue::object({{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}, {"", 5}});
  EXPECT_EQ(CanonicalJSON::encode(keys), R"({"":5,"B":3,"a":2,"aa":4,"b":1})");
  // U+1F600 is the surrogate pair D83D DE00 in UTF-16, which sorts before U+FB01; so does
  // U+10000 before U+E000, while U+E000 sorts after U+D7FF.
  const auto wide = JSONValue::object({{"\xEF\xAC\x81", 1}, {"\xF0\x9F\x98\x80", 2}, {"\xEE\x80\x80", 3},
                                       {"\xF0\x90\x80\x80", 4}, {"\xED\x9F\xBF", 5}, {"z", 6}});
  EXPECT_EQ(CanonicalJSON::encode(wide),
            "{\"z\":6,\"\xED\x9F\xBF\":5,\"\xF0\x90\x80\x80\":4,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":3,"
            "\"\xEF\xAC\x81\":1}");
}

TEST(CanonicalJSON, ShortestNumbersReadBackExactly) {
  std::mt19937_64 random(20261217);
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const auto text = CanonicalJSON::formatNumber(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    const auto e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e))
      if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // At most 17 significant digits, and an exponent only outside 1e-6 <= |d| < 1e21.
    EXPECT_LE(digits.size(), 17u) << text;
    EXPECT_EQ(e == std::string::npos, std::fabs(d) >= 1e-6 && std::fabs(d) < 1e21) << text;
  }
}

TEST(CanonicalJSON, StringEscapes) {
  std::string out;
  CanonicalJSON::writeString("\t\x1f/\x7f\xC3\xA9", out);
  EXPECT_EQ(out, "\"\\t\\u001f/\x7f\xC3\xA9\"");
  out.clear();
  CanonicalJSON::writeString(std::string_view("\b\f\n\r\"\\\0\x01 \xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80", 19), out);
  EXPECT_EQ(out, "\"\\b\\f\\n\\r\\\"\\\\\\u0000\\u0001 \xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80\"");
}

TEST(CanonicalJSON, EscapesAtEveryPositionOfAWord) {
  // Plain text is copied eight bytes at a time; a byte that needs care may sit anywhere in such
  // a word, or in a short tail.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {" ", " "}, {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + raw + std::string(17 - at, 'b');
      std::string out;
      CanonicalJSON::writeString(text, out);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(17 - at, 'b') + "\"") << at;
    }
  }
}

TEST(CanonicalJSON, LongTextsAndDeepTreesGrowTheOutput) {
  std::string out = "x";
  CanonicalJSON::writeString(std::string(3000, '\x01'), out);
  EXPECT_EQ(out.size(), 1u + 2u + 6u * 3000u);
  EXPECT_EQ(out.substr(0, 8), "x\"\\u0001");
  JSONValue deep = JSONValue::array({});
  for (int i = 0; i < 500; ++i) {
    JSONValue::Array pair;
    pair.push_back(std::move(deep));
    pair.push_back(0.5);
    JSONValue::Object level;
    level.emplace("k", std::move(pair));
    deep = std::move(level);
  }
  const auto text = CanonicalJSON::encode(deep);
  EXPECT_EQ(text.size(), 500u * std::string_view(R"({"k":[,0.5]})").size() + 2u);
}

// Texts longer than the writer's reservation piece (64 KiB): escaping is per character, so a text
// written whole equals its parts written apart, wherever the writer's pieces fall, and a bad byte
// at the far end is still refused.
TEST(CanonicalJSON, TextsBeyondOneReservationPieceWriteLikeTheirParts) {
  const std::string unit = "ab\x01\"\xC3\xA9\xF0\x9F\x98\x80";  // characters of 1, 1, 1, 1, 2 and 4 bytes
  std::string text;
  while (text.size() < 3 * 64 * 1024) text += unit;
  const auto inner = [](std::string_view part) {
    const std::string quoted = CanonicalJSON::encode(JSONValue(part));
    return quoted.substr(1, quoted.size() - 2);
  };
  for (std::size_t shift = 0; shift < unit.size(); ++shift) {
    // Leading bytes move the characters against the writer's pieces.
    const std::string whole = std::string(shift, 'x') + text;
    // Split at a character boundary far from the writer's own piece boundaries.
    std::size_t cut = whole.size() / 3;
    while ((static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) ++cut;
    EXPECT_EQ(CanonicalJSON::encode(JSONValue(whole)),
              "\"" + inner(std::string_view(whole).substr(0, cut)) + inner(std::string_view(whole).substr(cut)) + "\"")
        << shift;
  }
  EXPECT_EQ(failureOf([&] { CanonicalJSON::encode(JSONValue(text + "\xC3")); }),
            "JSON cannot hold text that is not valid UTF-8.");
}

TEST(CanonicalJSON, WritesEveryCaseWithoutWhitespace) {
  EXPECT_EQ(CanonicalJSON::encode(JSONValue()), "null");
  EXPECT_EQ(CanonicalJSON::encode("x"), "\"x\"");
  EXPECT_EQ(CanonicalJSON::string(JSONValue::array({})), "[]");
  const auto doc = JSONValue::object(
      {{"list", JSONValue::array({true, false, nullptr, JSONValue::object({}), "a b"})}, {"n", -2.5}});
  EXPECT_EQ(CanonicalJSON::encode(doc), R"({"list":[true,false,null,{},"a b"],"n":-2.5})");
  EXPECT_EQ(CanonicalJSON::hash(JSONValue::object({})), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(CanonicalJSON::hash(JSONValue::object({{"a", JSONValue::array({true, nullptr, 1.5})}})),
            "1bc356ce27f6ca77f1481ef3808fbd41933a95c22d2732e6daa56e21c9e91f41");
}

TEST(CanonicalJSON, FailuresNameTheFirstBadValueInWritingOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(failureOf([] { CanonicalJSON::formatNumber(std::nan("")); }), "JSON cannot hold nan.");
  EXPECT_EQ(failureOf([&] { CanonicalJSON::encode(JSONValue::array({1, inf, std::nan("")})); }), "JSON cannot hold inf.");
  EXPECT_EQ(failureOf([&] { CanonicalJSON::encode(JSONValue::object({{"b", std::nan("")}, {"a", -inf}})); }),
            "JSON cannot hold -inf.");
  EXPECT_EQ(failureOf([] { CanonicalJSON::encode(JSONValue("a\xC0\xAF")); }),
            "JSON cannot hold text that is not valid UTF-8.");
  EXPECT_EQ(failureOf([] { CanonicalJSON::encode(JSONValue::object({{"\xED\xA0\x80", 1}})); }),
            "JSON cannot hold text that is not valid UTF-8.");
}

struct Sample {
  bool on = false;
  std::int64_t count = 0;
  std::uint64_t big = 0;
  double ratio = 0;
  std::optional<std::string> label;
  bool operator==(const Sample&) const = default;
};
constexpr auto recordOf(std::type_identity<Sample>) {
  return codec::record<Sample>(codec::kPlainRules, codec::field("big", &Sample::big), codec::field("count", &Sample::count),
                               codec::field("label", &Sample::label), codec::field("on", &Sample::on),
                               codec::field("ratio", &Sample::ratio));
}

// A type whose JSON form is a bare text.
struct Tag {
  std::string text;
};
[[maybe_unused]] Tag readJSON(std::type_identity<Tag>, const codec::Json& j, codec::Reader&) { return Tag{j.get_ref<const std::string&>()}; }
codec::Json writeJSON(const Tag& t, codec::Writer&) { return codec::Json(t.text); }

// A type whose JSON form is a bare number.
struct Level {
  std::uint8_t value;
};
[[maybe_unused]] Level readJSON(std::type_identity<Level>, const codec::Json& j, codec::Reader&) {
  return Level{j.get_ref<const codec::Json::number_unsigned_t&>() > 0 ? std::uint8_t{1} : std::uint8_t{0}};
}
codec::Json writeJSON(const Level& l, codec::Writer&) { return codec::Json(l.value); }

TEST(CanonicalJSON, RecordsGoThroughTheirJSONForm) {
  Sample s{true, std::int64_t{1} << 53, 1, 0.25, "x"};
  EXPECT_EQ(CanonicalJSON::jsonValue(s), JSONValue::object({{"big", 1}, {"count", 9007199254740992.0}, {"label", "x"},
                                                            {"on", true}, {"ratio", 0.25}}));
  EXPECT_EQ(CanonicalJSON::encode(s), R"({"big":1,"count":9007199254740992,"label":"x","on":true,"ratio":0.25})");
  EXPECT_EQ(CanonicalJSON::hash(s), CanonicalJSON::hash(CanonicalJSON::jsonValue(s)));
  EXPECT_EQ(CanonicalJSON::jsonValue(Tag{"t"}), JSONValue("t"));
  EXPECT_EQ(CanonicalJSON::encode(Level{3}), "3");

  s.count = (std::int64_t{1} << 53) + 1;
  EXPECT_EQ(failureOf([&] { CanonicalJSON::encode(s); }),
            "The integer 9007199254740993 has no exact JSON number (RFC 8785 uses doubles).");
  s.count = 0;
  s.big = 18446744073709551615ULL;
  EXPECT_EQ(failureOf([&] { CanonicalJSON::hash(s); }),
            "The integer 18446744073709551615 has no exact JSON number (RFC 8785 uses doubles).");
  s.big = 0;
  s.ratio = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(failureOf([&] { CanonicalJSON::jsonValue(s); }).starts_with("The value cannot be written as JSON: "));
}

}  // namespace
}  // namespace nimbar::test
