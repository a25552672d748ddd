#include "kit/codec/record.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kit/codec/testing.h"

namespace nimbar::test {
namespace {

enum class Mode { open, closed, halfOpen };
constexpr auto enumOf(std::type_identity<Mode>) {
  using enum Mode;
  return codec::enumeration<Mode>("Mode", {{open, "open"}, {closed, "closed"}, {halfOpen, "half-open"}});
}

struct Port {
  std::int64_t port = 0;
  std::optional<std::string> label;
  bool operator==(const Port&) const = default;
};
constexpr auto recordOf(std::type_identity<Port>) {
  return codec::record<Port>(codec::kPlainRules,
                             codec::field("port", &Port::port),
                             codec::field("label", &Port::label));
}

struct Network {
  Mode mode = Mode::open;
  std::vector<Port> allow;
  std::map<std::string, std::string> env;
  std::optional<std::vector<std::string>> hosts;
  bool operator==(const Network&) const = default;
};
constexpr auto recordOf(std::type_identity<Network>) {
  return codec::record<Network>(codec::kPlainRules,
                                codec::field("allow", &Network::allow),
                                codec::field("env", &Network::env).defaulted(),
                                codec::field("hosts", &Network::hosts),
                                codec::field("mode", &Network::mode));
}

struct RunDoc {
  Network network;
  double ratio = 0;
  std::uint64_t big = 0;
  Bytes blob;
  bool operator==(const RunDoc&) const = default;
};
constexpr auto recordOf(std::type_identity<RunDoc>) {
  return codec::record<RunDoc>(codec::kPlainRules,
                            codec::field("big", &RunDoc::big),
                            codec::field("blob", &RunDoc::blob),
                            codec::field("network", &RunDoc::network),
                            codec::field("ratio", &RunDoc::ratio));
}

inline constexpr codec::RecordRules kStrictCompact{.refuseUnknownKeys = true, .omitEmptyLists = true};
struct Compact {
  std::vector<std::string> tags;
  std::int32_t n = 0;
  bool operator==(const Compact&) const = default;
};
constexpr auto recordOf(std::type_identity<Compact>) {
  return codec::record<Compact>(kStrictCompact, codec::field("n", &Compact::n), codec::field("tags", &Compact::tags));
}

codec::DecodeError decodeFailure(std::string_view text) {
  try {
    decodeJSON<RunDoc>(text);
  } catch (const codec::DecodeError& e) {
    return e;
  }
  ADD_FAILURE() << "decoded: " << text;
  return codec::DecodeError(codec::DecodeFailure::dataCorrupted, {}, "");
}

TEST(RecordCodec, RoundTripsWithSortedKeysAndLeavesAbsentOut) {
  RunDoc run;
  run.network.mode = Mode::halfOpen;
  run.network.allow = {{443, "https"}, {22, std::nullopt}};
  run.ratio = 0.5;
  run.big = 18446744073709551615ULL;
  run.blob = toBytes("hi");
  const auto text = encodeJSON(run);
  EXPECT_EQ(text,
            R"({"big":18446744073709551615,"blob":"aGk=","network":{"allow":[{"label":"https","port":443},{"port":22}],)"
            R"("env":{},"mode":"half-open"},"ratio":0.5})");
  EXPECT_EQ(decodeJSON<RunDoc>(text), run);
}

TEST(RecordCodec, FailuresCarryKindAndCodingPath) {
  struct Case {
    const char* text;
    codec::DecodeFailure failure;
    const char* path;
  };
  const std::string base = R"("big":1,"blob":"","ratio":1,)";
  const Case cases[] = {
      {R"({"big":1,"blob":"","ratio":1,"network":{"mode":"open","allow":[{"port":1},{"port":2},{"port":"3"}]}})",
       codec::DecodeFailure::typeMismatch, "network/allow/2/port"},
      {R"({"big":1,"blob":"","ratio":1,"network":{"mode":"open","allow":[{"port":8.5}]}})",
       codec::DecodeFailure::dataCorrupted, "network/allow/0/port"},
      {R"({"big":1,"blob":"","ratio":1,"network":{"mode":"OPEN","allow":[]}})", codec::DecodeFailure::dataCorrupted,
       "network/mode"},
      {R"({"big":1,"blob":"","ratio":1,"network":{"mode":"open","allow":[null]}})",
       codec::DecodeFailure::valueNotFound, "network/allow/0"},
      {R"({"big":1,"blob":"","ratio":1,"network":{"mode":"open"}})", codec::DecodeFailure::keyNotFound, "network"},
      {R"({"big":1,"blob":"","ratio":1,"network":{"mode":"open","allow":null}})",
       codec::DecodeFailure::valueNotFound, "network/allow"},
      {R"({"big":true,"blob":"","ratio":1,"network":{"mode":"open","allow":[]}})",
       codec::DecodeFailure::typeMismatch, "big"},
      {R"({"big":-1,"blob":"","ratio":1,"network":{"mode":"open","allow":[]}})",
       codec::DecodeFailure::dataCorrupted, "big"},
      {R"({"big":1,"blob":"aGk","ratio":1,"network":{"mode":"open","allow":[]}})",
       codec::DecodeFailure::dataCorrupted, "blob"},
      {R"({"big":1,"blob":"aGl=","ratio":1,"network":{"mode":"open","allow":[]}})",
       codec::DecodeFailure::dataCorrupted, "blob"},
      {R"({"big":1,"blob":"","ratio":"1","network":{"mode":"open","allow":[]}})",
       codec::DecodeFailure::typeMismatch, "ratio"},
      {R"({"big":1,"blob":"","ratio":1,"network":{"mode":"open","allow":[],"env":{"A":null}}})",
       codec::DecodeFailure::valueNotFound, "network/env/A"},
      {R"([1])", codec::DecodeFailure::typeMismatch, ""},
      {R"({"big":1,)", codec::DecodeFailure::dataCorrupted, ""},
  };
  for (const auto& c : cases) {
    const auto e = decodeFailure(c.text);
    EXPECT_EQ(e.failure(), c.failure) << c.text << " -> " << e.what();
    EXPECT_EQ(e.pathText(), c.path) << c.text << " -> " << e.what();
  }
  EXPECT_EQ(decodeFailure(R"({"big":1,"blob":"","ratio":1,"network":{"mode":"OPEN","allow":[]}})").description(),
            "Cannot initialize Mode from invalid String value OPEN");
}

TEST(RecordCodec, OptionalNullIsAbsentAndWholeFloatsAreIntegers) {
  const auto run = decodeJSON<RunDoc>(
      R"({"big":1e2,"blob":"","ratio":3,"network":{"mode":"closed","allow":[{"port":1.0,"label":null}],"hosts":null,"x":1}})");
  EXPECT_EQ(run.big, 100u);
  EXPECT_EQ(run.ratio, 3.0);
  EXPECT_FALSE(run.network.hosts.has_value());
  EXPECT_FALSE(run.network.allow[0].label.has_value());
}

TEST(RecordCodec, AbsentListDiffersFromEmptyList) {
  Network a, b;
  b.hosts = std::vector<std::string>{};
  EXPECT_NE(a, b);
  EXPECT_EQ(toJSON(a).count("hosts"), 0u);
  EXPECT_EQ(toJSON(b).at("hosts"), codec::Json::array());
  EXPECT_NE(RecordHash{}(a), RecordHash{}(b));
}

TEST(RecordCodec, FamilyRulesOmitEmptyListsAndRefuseUnknownKeys) {
  EXPECT_EQ(encodeJSON(Compact{}), R"({"n":0})");
  EXPECT_EQ(decodeJSON<Compact>(R"({"n":1})"), (Compact{{}, 1}));
  try {
    decodeJSON<Compact>(R"({"n":1,"extra":2})");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.pathText(), "extra");
  }
  EXPECT_THROW(decodeJSON<Compact>(R"({"n":2147483648})"), codec::DecodeError);
  // Integer text just past the 64-bit range is parsed as a double; it must not saturate.
  EXPECT_THROW(decodeJSON<RunDoc>(R"({"big":18446744073709551616,"blob":"","ratio":1,"network":{"mode":"open","allow":[]}})"),
               codec::DecodeError);
  EXPECT_THROW(fromJSON<std::int64_t>(parseJSON("-9223372036854775809")), codec::DecodeError);
  EXPECT_EQ(fromJSON<std::int64_t>(parseJSON("-9223372036854775808")), INT64_MIN);
}

TEST(RecordCodec, WritingRefusesNonFiniteNumbersAndBadText) {
  RunDoc run;
  run.ratio = std::nan("");
  EXPECT_THROW(encodeJSON(run), codec::EncodeError);
  RunDoc bad;
  bad.network.allow = {{1, std::string("\xff")}};
  try {
    encodeJSON(bad);
    FAIL();
  } catch (const codec::EncodeError& e) {
    EXPECT_EQ(codec::pathText(e.path()), "network/allow/0/label");
  }
  // A tree built by hand is refused too, not written with replacement characters.
  codec::Json tree = codec::Json::object();
  tree["a"] = codec::Json::array({"ok", std::string("b\xff") + "c"});
  codec::Json badKey = codec::Json::object();
  badKey["z"][std::string("\xc3")] = 1;
  const std::pair<codec::Json, std::string> cases[] = {{tree, "a/1: The text is not valid UTF-8."},
                                                        {badKey, "z: A key is not valid UTF-8."}};
  for (const auto& [json, message] : cases) {
    try {
      (void)dumpJSON(json);
      ADD_FAILURE() << message;
    } catch (const codec::EncodeError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// The walk holds every field to its family's switches: the plain family requires what is not
// optional or defaulted, the compact one leaves empty lists out and refuses unknown keys.
TEST(RecordCodec, EveryFieldKeepsItsFamilyRules) {
  const auto run = codec::testing::recordRules<RunDoc>();
  EXPECT_EQ(run.faults, std::vector<std::string>{});
  EXPECT_EQ(run.required,
            (std::vector<std::string>{"big", "blob", "network", "network/allow", "network/allow/0/port", "network/mode", "ratio"}));
  const auto compact = codec::testing::recordRules<Compact>();
  EXPECT_EQ(compact.faults, std::vector<std::string>{});
  EXPECT_EQ(compact.required, std::vector<std::string>{"n"});
  // A fixture that does not read is reported, not walked.
  EXPECT_EQ(codec::testing::recordRules<Compact>(codec::Json::array()).faults.size(), 1u);
}

TEST(RecordCodec, DeepNestingIsRefusedBeforeParsing) {
  EXPECT_THROW(parseJSON(std::string(100000, '[')), codec::DecodeError);
  EXPECT_NO_THROW(parseJSON(std::string(10, '[') + std::string(10, ']')));
}

TEST(RecordCodec, HashAgreesWithEquality) {
  const auto doc = [](double ratio, std::map<std::string, std::string> env, std::optional<std::vector<std::string>> hosts) {
    RunDoc d;
    d.ratio = ratio;
    d.network.env = std::move(env);
    d.network.hosts = std::move(hosts);
    return d;
  };
  using Case = codec::testing::EqualityCase<RunDoc>;
  const Case cases[] = {
      {"zero and negative zero", doc(0.0, {}, {}), doc(-0.0, {}, {}), true},
      {"map filled in either order", doc(1, {{"A", "1"}, {"B", "2"}}, {}), doc(1, {{"B", "2"}, {"A", "1"}}, {}), true},
      {"a changed map value", doc(1, {{"A", "1"}}, {}), doc(1, {{"A", "2"}}, {}), false},
      {"absent and empty list", doc(1, {}, std::nullopt), doc(1, {}, std::vector<std::string>{}), false},
      {"NaN", doc(std::nan(""), {}, {}), doc(std::nan(""), {}, {}), false},
  };
  EXPECT_EQ(codec::testing::equalityFaults<RunDoc>(cases), std::vector<std::string>{});
}

TEST(EnumTable, ExactTextsAndDeclaredOrder) {
  EXPECT_EQ(enumFrom<Mode>("half-open"), Mode::halfOpen);
  EXPECT_FALSE(enumFrom<Mode>("open ").has_value());
  EXPECT_EQ(enumText(Mode::closed), "closed");
  EXPECT_EQ(enumCases<Mode>()[2], Mode::halfOpen);
}

TEST(Base64, StrictCanonicalPaddedForm) {
  EXPECT_EQ(base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64Encode(std::string_view("fo")), "Zm8=");
  for (const char* bad : {"Zm8", "Zm9=", "Zg==Zg==", "Zm8=\n", "Z m8=", "Zm-_", "=Zm8", "Zh=="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(asText(*base64Decode("Zg==")), "f");
  EXPECT_TRUE(base64Decode("").has_value());
}

}  // namespace
}  // namespace nimbar::test
