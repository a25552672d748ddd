// The one error of the gateway wire protocol, returned as a value by both ends (the daemon and the
// gateway programs), never thrown: a kind and a detail that names the place before the fault and
// never carries a field's value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace nimbar {

struct GatewayWireError {
  enum class Kind : std::uint8_t {
    emptyFrame,
    frameTooLarge,
    truncated,
    schema,
    invalid,
    unknownType,
    wrongChannel,
    notFromThisHelper,
  };

  Kind kind = Kind::invalid;
  std::string detail;

  static GatewayWireError of(Kind kind) { return {kind, {}}; }
  // The detail "<path>: <fault>" of kind invalid or schema.
  static GatewayWireError invalid(std::string_view path, std::string_view fault);
  static GatewayWireError schema(std::string_view path, std::string_view fault);

  // The text form: a fixed sentence per kind, followed by the detail for schema, invalid and
  // notFromThisHelper.
  std::string description() const;

  bool operator==(const GatewayWireError&) const = default;
};

// Nothing when a check passed, else its refusal.
using GatewayFault = std::optional<GatewayWireError>;

// A value or the refusal that stands in its place.
template <class T>
class GatewayResult {
 public:
  GatewayResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  GatewayResult(GatewayWireError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const GatewayWireError& error() const& { return std::get<1>(v_); }
  GatewayWireError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, GatewayWireError> v_;
};

}  // namespace nimbar

// Returns the refusal of a check from the enclosing function, which returns a GatewayFault or a
// GatewayResult.
#define NIMBAR_GW_CHECK(expr)                  \
  do {                                         \
    if (auto nimbarGwFault_ = (expr)) return std::move(*nimbarGwFault_); \
  } while (false)
