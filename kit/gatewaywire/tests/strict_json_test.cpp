// The strict reader on its own: syntax, depth, typed readers, base64, attributes and MCP lists.
#include <gtest/gtest.h>

#include "kit/gatewaywire/strict_json.h"
#include "kit/gatewaywire/tests/samples.h"

namespace nimbar {
namespace {

using testing::bytesOf;

// Runs `read` on a reader over `json` followed by end(); "ok" or the refusal's detail.
template <class F>
std::string readWith(std::string_view json, F&& read) {
  StrictJSON r(bytesOf(json));
  read(r);
  r.end();
  return r.failed() ? r.error().detail : "ok";
}

std::string readInt(std::string_view json) {
  std::int64_t v = 0;
  auto out = readWith(json, [&](StrictJSON& r) { v = r.int64("$.x"); });
  return out == "ok" ? std::to_string(v) : out;
}

std::string readUint(std::string_view json) {
  std::uint64_t v = 0;
  auto out = readWith(json, [&](StrictJSON& r) { v = r.uint64("$.x"); });
  return out == "ok" ? std::to_string(v) : out;
}

std::string readString(std::string_view json) {
  std::string v;
  auto out = readWith(json, [&](StrictJSON& r) { v = r.string("$.x"); });
  return out == "ok" ? "=" + v : out;
}

std::string skip(std::string_view json) {
  return readWith(json, [&](StrictJSON& r) { r.skipValue("$"); });
}

TEST(StrictJSON, Numbers) {
  const struct {
    const char* json;
    const char* asInt;
    const char* asUint;
  } cases[] = {
      {"0", "0", "0"},
      {"-0", "0", "$.x: want a non-negative integer in range"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "$.x: want an integer in range", "9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808", "$.x: want a non-negative integer in range"},
      {"18446744073709551615", "$.x: want an integer in range", "18446744073709551615"},
      {"18446744073709551616", "$.x: want an integer in range", "$.x: want a non-negative integer in range"},
      {"1.0", "$.x: want an integer in range", "$.x: want an integer in range"},
      {"1e3", "$.x: want an integer in range", "$.x: want an integer in range"},
      {"01", "$: trailing bytes after the value", "$: trailing bytes after the value"},
      {"[01]", "$: invalid JSON", "$: invalid JSON"},
      {"+1", "$: invalid JSON", "$: invalid JSON"},
      {"-", "$: invalid JSON", "$: invalid JSON"},
      {"1.", "$: invalid JSON", "$: invalid JSON"},
      {"1e", "$: invalid JSON", "$: invalid JSON"},
      {"\"5\"", "$.x: want an integer", "$.x: want an integer"},
      {"\"5", "$: invalid JSON", "$: invalid JSON"},
      {"nul", "$: invalid JSON", "$: invalid JSON"},
      {"null", "$.x: null refused", "$.x: null refused"},
      {" \t\r\n 7 \n", "7", "7"},
      {"\f7", "$: invalid JSON", "$: invalid JSON"},
      {"\xC2\xA0" "7", "$: invalid JSON", "$: invalid JSON"},
      {"", "$: invalid JSON", "$: invalid JSON"},
      {"   ", "$: invalid JSON", "$: invalid JSON"},
      {"7 8", "$: trailing bytes after the value", "$: trailing bytes after the value"},
      {"truex", "$.x: want an integer", "$.x: want an integer"},
      {"true", "$.x: want an integer", "$.x: want an integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readInt(c.json), c.asInt) << c.json;
    EXPECT_EQ(readUint(c.json), c.asUint) << c.json;
  }
}

TEST(StrictJSON, Strings) {
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", std::string("=a\"\\/\b\f\n\r\t")},
      {R"("\u00e9\u00E9")", "=\xC3\xA9\xC3\xA9"},
      {R"("\ud83d\ude00")", "=\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string("=\0", 2)},
      {R"("\ud83d")", "$: invalid JSON"},
      {R"("\ud83dx")", "$: invalid JSON"},
      {R"("\ud83d\u0041")", "$: invalid JSON"},
      {R"("\ude00")", "$: invalid JSON"},
      {R"("\x")", "$: invalid JSON"},
      {R"("\u00g0")", "$: invalid JSON"},
      {"\"a\tb\"", "$: invalid JSON"},
      {"\"\x7F\xC3\xA9\"", "=\x7F\xC3\xA9"},
      {"5", "$.x: want a string"},
      {"[1,", "$: invalid JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(readString(c.json), c.want) << c.json;
}

TEST(StrictJSON, StructureAndDepth) {
  EXPECT_EQ(skip("[[[[[[[[[[1]]]]]]]]]]"), "ok");
  EXPECT_EQ(skip("[[[[[[[[[[[1]]]]]]]]]]]"), "$: nesting deeper than 10");
  EXPECT_EQ(skip(R"({"a":{"a":1,"a":null},"b":[]})"), "ok");  // duplicates and null inside skipped values pass
  EXPECT_EQ(skip("null"), "$: null refused");
  EXPECT_EQ(skip("[1,]"), "$: invalid JSON");
  EXPECT_EQ(skip("[,1]"), "$: invalid JSON");
  EXPECT_EQ(skip(R"({"a":1,})"), "$: invalid JSON");
  EXPECT_EQ(skip(R"({"a" 1})"), "$: invalid JSON");
  EXPECT_EQ(skip("{}"), "ok");
  EXPECT_EQ(skip("[]"), "ok");
  EXPECT_EQ(skip("{} {}"), "$: trailing bytes after the value");

  // Keys are compared after their escapes are decoded.
  EXPECT_EQ(readWith(R"({"a":1,"\u0061":2})", [](StrictJSON& r) {
              bool first = true;
              SeenKeys seen;
              if (!r.openObject("$")) return;
              while (auto k = r.nextKey("$", first, seen)) r.skipValue("$." + *k);
            }),
            "$: duplicate key");
  // A body reader made one level deep counts its object as level 2.
  const std::string fits = R"({"a":[[[[[[[[1]]]]]]]]})";
  StrictJSON level10(bytesOf(fits), {0, fits.size()}, 1);
  level10.skipValue("$.body");
  EXPECT_FALSE(level10.failed());
  const std::string nested = R"({"a":[[[[[[[[[1]]]]]]]]]})";
  StrictJSON deep(bytesOf(nested), {0, nested.size()}, 1);
  deep.skipValue("$.body");
  EXPECT_EQ(deep.failed() ? deep.error().detail : "ok", "$: nesting deeper than 10");
}

TEST(StrictJSON, BooleansAndBase64) {
  auto readBool = [](std::string_view json) {
    bool v = false;
    auto out = readWith(json, [&](StrictJSON& r) { v = r.boolean("$.b"); });
    return out == "ok" ? (v ? "true" : "false") : out;
  };
  EXPECT_EQ(readBool("true"), "true");
  EXPECT_EQ(readBool("false"), "false");
  EXPECT_EQ(readBool("\"true\""), "$.b: want a boolean");
  EXPECT_EQ(readBool("tru"), "$: invalid JSON");
  EXPECT_EQ(readBool("1"), "$.b: want a boolean");

  auto read64 = [](std::string_view json, std::size_t n) {
    Bytes v;
    auto out = readWith(json, [&](StrictJSON& r) { v = r.base64("$.d", n); });
    return out == "ok" ? std::to_string(v.size()) : out;
  };
  EXPECT_EQ(read64(R"("")", 3), "0");
  EXPECT_EQ(read64(R"("AAAA")", 3), "3");
  EXPECT_EQ(read64(R"("AAAAAA==")", 3), "$.d: longer than 3 bytes decoded");
  EXPECT_EQ(read64(R"("AAAAAA==")", 4), "4");
  EXPECT_EQ(read64(R"("AAAAAAA=")", 4), "$.d: longer than 4 bytes decoded");
  EXPECT_EQ(read64(R"("AAAAAA")", 4), "$.d: not canonical standard base64");
  EXPECT_EQ(read64(R"("AA\nAA")", 4), "$.d: not canonical standard base64");
  EXPECT_EQ(read64(R"("-_-_")", 4), "$.d: not canonical standard base64");
  EXPECT_EQ(read64(R"("AB==")", 4), "$.d: not canonical standard base64");
  EXPECT_EQ(read64(R"("AA==")", 4), "1");
  EXPECT_EQ(read64("7", 4), "$.d: want a string");
}

TEST(StrictJSON, Attributes) {
  auto attrsOf = [](const std::string& json) {
    GatewayAttrs v;
    auto out = readWith(json, [&](StrictJSON& r) { v = r.attrs("$.body.attrs"); });
    return out == "ok" ? std::to_string(v.size()) : out;
  };
  auto many = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return s + "}";
  };
  const std::string p = "$.body.attrs: ";
  EXPECT_EQ(attrsOf("{}"), "0");
  EXPECT_EQ(attrsOf(many(32)), "32");
  EXPECT_EQ(attrsOf(many(33)), p + "more than 32 entries");
  EXPECT_EQ(attrsOf("{\"" + std::string(64, 'k') + "\":1}"), "1");
  EXPECT_EQ(attrsOf("{\"" + std::string(65, 'k') + "\":1}"), p + "a key is not in the allowed form");
  EXPECT_EQ(attrsOf(R"({"a-b":1})"), p + "a key is not in the allowed form");
  EXPECT_EQ(attrsOf(R"({"a.b":1})"), p + "a key is not in the allowed form");
  EXPECT_EQ(attrsOf(R"({"":1})"), p + "a key is not in the allowed form");
  EXPECT_EQ(attrsOf("{\"a\":\"" + std::string(1024, 'v') + "\"}"), "1");
  EXPECT_EQ(attrsOf("{\"a\":\"" + std::string(1025, 'v') + "\"}"), p + "a value is longer than 1024 bytes");
  EXPECT_EQ(attrsOf(R"({"a":-1})"), p + "a number is not a whole number from 0 to 2^63-1");
  EXPECT_EQ(attrsOf(R"({"a":-0})"), p + "a number is not a whole number from 0 to 2^63-1");
  EXPECT_EQ(attrsOf(R"({"a":1.5})"), p + "a number is not a whole number from 0 to 2^63-1");
  EXPECT_EQ(attrsOf(R"({"a":9223372036854775808})"), p + "a number is not a whole number from 0 to 2^63-1");
  EXPECT_EQ(attrsOf(R"({"a":true})"), p + "a value is not a string or a number");
  EXPECT_EQ(attrsOf(R"({"a":null})"), p + "a value is not a string or a number");
  EXPECT_EQ(attrsOf(R"({"a":[]})"), p + "a value is not a string or a number");
  EXPECT_EQ(attrsOf(R"({"a":)"), "$: invalid JSON");
  EXPECT_EQ(attrsOf(R"({"a":1,"a":2})"), p + "duplicate key");

  GatewayAttrs v;
  readWith(R"({"s":"5","n":5})", [&](StrictJSON& r) { v = r.attrs("$"); });
  EXPECT_EQ(v.at("s"), GatewayAttr(std::string("5")));
  EXPECT_EQ(v.at("n"), GatewayAttr(std::int64_t{5}));
  EXPECT_NE(v.at("s"), v.at("n"));
}

TEST(StrictJSON, McpServers) {
  auto list = [](const std::string& json) {
    std::vector<MCPServerUse> v;
    StrictJSON r(bytesOf(json));
    v = r.mcpServers("$.body.mcpServers");
    r.end();
    return r.failed() ? r.error().description() : std::to_string(v.size());
  };
  auto many = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"server":"s","tools":1,"bytes":2})";
    return s + "]";
  };
  EXPECT_EQ(list(many(32)), "32");
  EXPECT_EQ(list(many(33)), "message refused: mcpServers: more than 32 entries");
  EXPECT_EQ(list(R"([{"server":"s","tools":1}])"),
            "frame does not match the schema: $.body.mcpServers[0]: missing field bytes");
  EXPECT_EQ(list(R"([{"server":"s","tools":1,"bytes":2,"x":1}])"),
            "frame does not match the schema: $.body.mcpServers[0]: unknown field");
  EXPECT_EQ(list(R"([{"server":"s","tools":1,"bytes":2},5])"),
            "frame does not match the schema: $.body.mcpServers[1]: want an object");
  EXPECT_EQ(list(R"([{"server":"s","tools":"1","bytes":2}])"),
            "frame does not match the schema: $.body.mcpServers[0].tools: want an integer");
  EXPECT_EQ(list("{}"), "frame does not match the schema: $.body.mcpServers: want an array");
}

}  // namespace
}  // namespace nimbar
