// The fixed limits of the gateway wire protocol, shared by the daemon and the gateway programs.
// Byte limits count UTF-8 bytes; the (list) limits count entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nimbar::GatewayWire {

inline constexpr std::int64_t version = 1;
inline constexpr std::size_t headerBytes = 4;
inline constexpr std::size_t maxFrameBytes = 1'048'576;
inline constexpr int maxDepth = 10;
inline constexpr std::size_t maxIdentifierBytes = 64;
inline constexpr std::size_t maxRuleNameBytes = 256;
inline constexpr std::size_t maxHostBytes = 253;
inline constexpr std::size_t maxAddressBytes = 45;
inline constexpr std::size_t maxCIDRBytes = 49;
inline constexpr std::size_t maxMethodBytes = 16;
inline constexpr std::size_t maxPathBytes = 8192;
inline constexpr std::size_t maxALPNBytes = 255;
inline constexpr std::size_t maxReasonBytes = 1024;
inline constexpr std::size_t maxEventSummaryScalars = 200;
inline constexpr std::size_t maxEventTextBytes = 65'536;
inline constexpr std::size_t maxEventAttrs = 32;
inline constexpr std::size_t maxAttrKeyBytes = 64;
inline constexpr std::size_t maxAttrValueBytes = 1024;
inline constexpr std::size_t maxToolUseIDBytes = 128;
inline constexpr std::size_t maxCaptureChunkBytes = 262'144;
inline constexpr std::int64_t maxCaptureSeq = 63;
inline constexpr std::size_t maxHeaderNameBytes = 64;
inline constexpr std::size_t maxPrefixBytes = 32;
inline constexpr std::size_t maxPlaceholderBytes = 128;
inline constexpr std::size_t minPlaceholderBytes = 16;
inline constexpr std::size_t maxCredentialBytes = 16'384;
inline constexpr std::size_t maxCertificateBytes = 16'384;
inline constexpr std::size_t maxNames = 4096;
inline constexpr std::size_t maxRules = 1024;
inline constexpr std::size_t maxLoopbackPorts = 32;
inline constexpr std::int64_t minLoopbackPort = 1024;
inline constexpr std::string_view loopbackRulePrefix = "mac-loopback-";
inline constexpr std::size_t maxDenyEntries = 1024;
inline constexpr std::size_t maxBypassEntries = 1024;
inline constexpr std::size_t maxRanges = 256;
inline constexpr std::size_t maxMethods = 16;
inline constexpr std::size_t maxPaths = 256;
inline constexpr std::size_t maxCredentials = 32;
inline constexpr std::size_t maxBlockRangesPerFrame = 4096;
inline constexpr std::int64_t maxBlockRanges = 200'000;
inline constexpr std::int64_t maxBlockParts = 49;
inline constexpr std::size_t maxDropCounters = 64;
inline constexpr std::uint64_t maxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::string_view caCommonNamePrefix = "Nimbar Run ";

}  // namespace nimbar::GatewayWire
