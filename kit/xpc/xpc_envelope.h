// How records cross the daemon link: JSON with sorted keys and no whitespace, a reply as
// (payload, error) data, and the app's reading of a reply into a result or a NimbarError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

// Message data: raw bytes (JSON text for records).
using XPCData = std::string;

// A daemon handler's outcome: a value, or the NimbarError it failed with.
template <class T>
using XPCOutcome = std::variant<T, NimbarError>;

struct XPCReplyValues {
  std::optional<XPCData> payload;
  std::optional<XPCData> error;
  bool operator==(const XPCReplyValues&) const = default;
};

struct XPCEnvelope {
  // Throws NimbarError(internal, "Could not encode a message: ...").
  template <class T>
  static XPCData encode(const T& value) {
    try {
      return encodeJSON(value);
    } catch (const codec::EncodeError& e) {
      throw encodeFailure(e.what());
    }
  }

  // Throws NimbarError(internal, "Could not read a message: ...").
  template <class T>
  static T decode(std::type_identity<T>, std::string_view data) {
    try {
      return decodeJSON<T>(data);
    } catch (const codec::DecodeError& e) {
      throw decodeFailure(e.what());
    }
  }
  template <class T>
  static T decode(std::string_view data) {
    return decode(std::type_identity<T>{}, data);
  }

  // Never fails: exactly one of the two values is present, unless even the error cannot be
  // encoded, when both are absent.
  template <class T>
  static XPCReplyValues reply(const XPCOutcome<T>& outcome) {
    if (const auto* err = std::get_if<NimbarError>(&outcome)) return errorReply(*err);
    try {
      return XPCReplyValues{encode(std::get<T>(outcome)), std::nullopt};
    } catch (const NimbarError& e) {
      return errorReply(e);
    }
  }
  static XPCReplyValues errorReply(const NimbarError& error);

  // The daemon's error when error data is present (its payload is not looked at), "The daemon
  // sent an empty reply." when neither is, else the decoded payload.
  template <class T>
  static T decodeReply(std::type_identity<T> type, const std::optional<XPCData>& payload,
                       const std::optional<XPCData>& error) {
    if (error) throw decodeError(*error);
    if (!payload) throw emptyReply();
    return decode(type, *payload);
  }

  // The NimbarError that error data holds, or the failure to read it.
  static NimbarError decodeError(std::string_view errorData);
  static NimbarError encodeFailure(std::string_view description);
  static NimbarError decodeFailure(std::string_view description);
  static NimbarError emptyReply();
};

}  // namespace nimbar
