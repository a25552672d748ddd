#include "kit/guest/guest_port.h"

#include <string_view>

#include "kit/foundation/nimbar_error.h"

namespace nimbar {

std::optional<GuestPort> guestPortFrom(std::uint32_t rawValue) noexcept {
  for (GuestPort p : kGuestPortCases)
    if (static_cast<std::uint32_t>(p) == rawValue) return p;
  return std::nullopt;
}

namespace PortForwardFrame {
namespace {

[[noreturn]] void refuse(const std::string& detail) {
  throw NimbarError(NimbarError::Code::invalidState, "Refused a port forward frame: " + detail + ".");
}

Bytes header(std::uint32_t length, std::uint8_t type) {
  return {std::byte(length >> 24), std::byte(length >> 16), std::byte(length >> 8), std::byte(length),
          std::byte(type)};
}

// Big-endian number of the first four bytes (of fewer when fewer are there).
std::uint32_t length(std::span<const std::byte> bytes) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) n = (n << 8) | static_cast<std::uint32_t>(bytes[i]);
  return n;
}

}  // namespace

std::optional<Refusal> refusalFrom(std::uint8_t byte) noexcept {
  if (byte >= 1 && byte <= 5) return static_cast<Refusal>(byte);
  return std::nullopt;
}

Bytes open(std::int64_t port) {
  if (port < 1 || port > 65535) refuse("the guest port " + std::to_string(port) + " is outside 1 to 65535");
  Bytes out = header(openPayload, openType);
  const auto p = static_cast<std::uint32_t>(port);
  out.insert(out.end(), {std::byte(p >> 24), std::byte(p >> 16), std::byte(p >> 8), std::byte(p)});
  return out;
}

Bytes ready() { return header(0, readyType); }

Bytes refusedFrame(std::uint8_t reason) {
  Bytes out = header(refusedPayload, refusedType);
  out.push_back(std::byte(reason));
  return out;
}

std::uint32_t decodeOpen(std::span<const std::byte> bytes) {
  if (bytes.size() < headerLength) refuse("the open frame is cut short");
  const auto type = static_cast<unsigned>(bytes[4]);
  if (type != openType) refuse("the frame type " + std::to_string(type) + " is not open");
  const std::uint32_t n = length(bytes);
  if (n != openPayload) refuse("the open frame's payload is " + std::to_string(n) + " bytes, not 4");
  if (bytes.size() != headerLength + openPayload) refuse("the open frame is cut short");
  const std::uint32_t port = length(bytes.subspan(headerLength));
  if (port < 1 || port > 65535)
    refuse("the open frame's port " + std::to_string(port) + " is outside 1 to 65535");
  return port;
}

std::size_t answerPayloadLength(std::span<const std::byte> header) {
  if (header.size() != headerLength) refuse("the answer is cut short");
  const std::uint32_t n = length(header);
  const auto type = static_cast<std::uint8_t>(header[4]);
  if (type == readyType && n == 0) return 0;
  if (type == refusedType && n == refusedPayload) return refusedPayload;
  refuse("not a forward answer: type " + std::to_string(type) + ", length " + std::to_string(n));
}

Answer decodeAnswer(std::span<const std::byte> bytes) {
  const std::size_t n = answerPayloadLength(bytes.first(std::min(bytes.size(), headerLength)));
  if (bytes.size() != headerLength + n)
    refuse("the answer is " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(headerLength + n));
  if (n == 0) return Answer::ready();
  return Answer::refused(static_cast<std::uint8_t>(bytes[5]));
}

std::string words(std::uint8_t reason) {
  if (auto r = refusalFrom(reason)) {
    switch (*r) {
      case Refusal::notForwarded: return "the port is not forwarded for this run";
      case Refusal::dialFailed: return "nothing listens on the port in the VM";
      case Refusal::full: return "the run has the most forwarded connections open";
      case Refusal::notReady: return "the run is not ready or is ending";
      case Refusal::malformed: return "the guest refused the open frame";
    }
  }
  return "the guest refused it with reason " + std::to_string(reason);
}

}  // namespace PortForwardFrame
}  // namespace nimbar
