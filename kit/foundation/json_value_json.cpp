#include "kit/foundation/json_value_json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/unicode/utf8.h"

namespace nimbar {

JSONValue readJSON(std::type_identity<JSONValue>, const codec::Json& json, codec::Reader& reader) {
  return jsonValueFromTree(json, reader, JSONValue::Integers::nearest);
}

JSONValue jsonValueFromTree(const codec::Json& json, codec::Reader& reader, JSONValue::Integers integers) {
  using Integers = JSONValue::Integers;
  using T = codec::Json::value_t;
  switch (json.type()) {
    case T::null: return JSONValue();
    case T::boolean: return JSONValue(json.get_ref<const codec::Json::boolean_t&>());
    case T::number_integer: {
      const auto i = json.get_ref<const codec::Json::number_integer_t&>();
      if (auto v = JSONValue::exactly(i)) return std::move(*v);
      if (integers == Integers::nearest) return JSONValue(static_cast<double>(i));
      reader.dataCorrupted("The integer " + std::to_string(i) + " has no exact JSON number (RFC 8785 uses doubles).");
    }
    case T::number_unsigned: {
      const auto u = json.get_ref<const codec::Json::number_unsigned_t&>();
      if (auto v = JSONValue::exactly(u)) return std::move(*v);
      if (integers == Integers::nearest) return JSONValue(static_cast<double>(u));
      reader.dataCorrupted("The integer " + std::to_string(u) + " has no exact JSON number (RFC 8785 uses doubles).");
    }
    case T::number_float: return JSONValue(json.get_ref<const codec::Json::number_float_t&>());
    case T::string: return JSONValue(json.get_ref<const std::string&>());
    case T::array: {
      JSONValue::Array out;
      out.reserve(json.size());
      std::size_t i = 0;
      for (const auto& e : json) {
        codec::Reader::Step step(reader, codec::PathItem::position(i++));
        out.push_back(jsonValueFromTree(e, reader, integers));
      }
      return JSONValue(std::move(out));
    }
    case T::object: {
      JSONValue::Object out;
      for (auto it = json.begin(); it != json.end(); ++it) {
        codec::Reader::Step step(reader, codec::PathItem::member(it.key()));
        out.emplace(it.key(), jsonValueFromTree(*it, reader, integers));
      }
      return JSONValue(std::move(out));
    }
    case T::binary:
    case T::discarded: break;
  }
  reader.dataCorrupted("Unexpected JSON object of type " + std::string(json.type_name()) + ".");
}

codec::Json writeJSON(const JSONValue& value, codec::Writer& writer) {
  switch (value.kind()) {
    case JSONValue::Kind::null: return codec::Json(nullptr);
    case JSONValue::Kind::boolean: return codec::Json(*value.boolValue());
    case JSONValue::Kind::number: {
      const double d = *value.numberValue();
      // Whole numbers read back as integers by peers that tell the two apart.
      if (std::abs(d) <= 9007199254740992.0 && std::trunc(d) == d) return codec::Json(static_cast<std::int64_t>(d));
      return codec::writeValue(d, writer);
    }
    case JSONValue::Kind::string: return codec::writeValue(*value.stringValue(), writer);
    case JSONValue::Kind::array: {
      codec::Json out = codec::Json::array();
      std::size_t i = 0;
      for (const auto& e : *value.arrayValue()) {
        codec::Writer::Step step(writer, codec::PathItem::position(i++));
        out.push_back(writeJSON(e, writer));
      }
      return out;
    }
    case JSONValue::Kind::object: {
      codec::Json out = codec::Json::object();
      for (const auto& [k, v] : *value.objectValue()) {
        if (!unicode::isValidUTF8(k)) writer.fail("A key is not valid UTF-8.");
        codec::Writer::Step step(writer, codec::PathItem::member(k));
        out[k] = writeJSON(v, writer);
      }
      return out;
    }
  }
  return codec::Json(nullptr);
}

}  // namespace nimbar

namespace nimbar {

namespace {

// Element counts of the text's arrays in the order they open. Text that is not JSON gives some
// counts; the parser refuses it before they matter.
std::vector<std::uint32_t> arraySizes(std::string_view text) {
  struct Open {
    bool array;
    bool sawValue;
    std::size_t index;
  };
  std::vector<std::uint32_t> sizes;
  std::vector<Open> open;
  const auto sawValue = [&] {
    if (!open.empty() && open.back().array) open.back().sawValue = true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        sawValue();
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      case '[':
        sawValue();
        open.push_back({true, false, sizes.size()});
        sizes.push_back(0);
        break;
      case '{':
        sawValue();
        open.push_back({false, false, 0});
        break;
      case ']':
      case '}':
        if (open.empty()) break;
        if (open.back().array && open.back().sawValue) ++sizes[open.back().index];  // commas + 1
        open.pop_back();
        break;
      case ',':
        if (!open.empty() && open.back().array && sizes[open.back().index] < UINT32_MAX) ++sizes[open.back().index];
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default: sawValue();
    }
  }
  return sizes;
}

class ValueBuilder final : public codec::Json::json_sax_t {
 public:
  explicit ValueBuilder(std::vector<std::uint32_t> sizes) : sizes_(std::move(sizes)) {}

  JSONValue take() { return std::move(result_); }

  bool null() override { return add(JSONValue()); }
  bool boolean(bool b) override { return add(JSONValue(b)); }
  bool number_integer(number_integer_t i) override { return add(JSONValue(static_cast<double>(i))); }
  bool number_unsigned(number_unsigned_t u) override { return add(JSONValue(static_cast<double>(u))); }
  bool number_float(number_float_t d, const string_t&) override { return add(JSONValue(d)); }
  bool string(string_t& s) override { return add(JSONValue(std::move(s))); }
  bool binary(binary_t&) override { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) override {
    open_.push_back({JSONValue(JSONValue::Object{}), {}});
    return true;
  }
  bool key(string_t& k) override {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }

  bool start_array(std::size_t) override {
    JSONValue::Array elements;
    if (next_ < sizes_.size()) elements.reserve(sizes_[next_]);
    ++next_;
    open_.push_back({JSONValue(std::move(elements)), {}});
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw codec::DecodeError(codec::DecodeFailure::dataCorrupted, {},
                             std::string("The given data was not valid JSON: ") + e.what());
  }

 private:
  struct Open {
    JSONValue container;
    std::string key;
  };

  bool add(JSONValue value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (auto* elements = open_.back().container.arrayValue()) {
      elements->push_back(std::move(value));
    } else {
      auto& top = open_.back();
      top.container.objectValue()->insert_or_assign(std::move(top.key), std::move(value));
    }
    return true;
  }

  bool close() {
    JSONValue done = std::move(open_.back().container);
    open_.pop_back();
    return add(std::move(done));
  }

  std::vector<std::uint32_t> sizes_;
  std::size_t next_ = 0;
  std::vector<Open> open_;
  JSONValue result_;
};

}  // namespace

JSONValue readJSONText(std::type_identity<JSONValue>, std::string_view text, std::size_t maxDepth) {
  checkJSONNesting(text, maxDepth);
  ValueBuilder builder(arraySizes(text));
  if (!codec::Json::sax_parse(text.begin(), text.end(), &builder))
    throw codec::DecodeError(codec::DecodeFailure::dataCorrupted, {}, "The given data was not valid JSON.");
  return builder.take();
}

}  // namespace nimbar
