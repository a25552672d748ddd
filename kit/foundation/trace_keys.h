// The member names of an event's attributes and blobs objects, shared by the gateway programs
// that write model-call, tool and exchange events (they spell the same texts), the daemon that
// stores them and the readers that total and show them. Two entries are values of `phase`, not
// names; the `blob` entries name stored texts in the blobs object, not attributes.
#pragma once

#include <string_view>

namespace nimbar::TraceKeys {

// Model calls: one context event per completed model answer.
inline constexpr std::string_view model = "model";
inline constexpr std::string_view contextWindow = "contextWindow";        // integer; readers use values above 0
inline constexpr std::string_view contextTokens = "contextTokens";        // input + output + cache read + cache write
inline constexpr std::string_view inputTokens = "inputTokens";
inline constexpr std::string_view outputTokens = "outputTokens";
inline constexpr std::string_view cacheReadTokens = "cacheReadTokens";
inline constexpr std::string_view cacheWriteTokens = "cacheWriteTokens";
inline constexpr std::string_view costUsd = "costUsd";                    // integer or fraction
inline constexpr std::string_view durationMs = "durationMs";
inline constexpr std::string_view stopReason = "stopReason";              // "end_turn" ends the agent's turn
inline constexpr std::string_view requestClass = "requestClass";          // main, subagent, workflow, compaction, auxiliary

// Request size by part, in bytes of the request body; the nine parts do not overlap.
inline constexpr std::string_view systemPromptBytes = "systemPromptBytes";
inline constexpr std::string_view toolDefsBytes = "toolDefsBytes";        // other than MCP tools
inline constexpr std::string_view mcpToolDefsBytes = "mcpToolDefsBytes";
inline constexpr std::string_view userTextBytes = "userTextBytes";
inline constexpr std::string_view agentTextBytes = "agentTextBytes";
inline constexpr std::string_view toolCallsBytes = "toolCallsBytes";
inline constexpr std::string_view toolResultsBytes = "toolResultsBytes";
inline constexpr std::string_view remindersBytes = "remindersBytes";
inline constexpr std::string_view otherBytes = "otherBytes";
// List of {"server", "tools", "bytes"} objects; readers ignore it when it does not add up to
// mcpToolDefsBytes.
inline constexpr std::string_view mcpServers = "mcpServers";

// Thread of a call.
inline constexpr std::string_view thread = "thread";
inline constexpr std::string_view turn = "turn";  // from 1; absent while the thread has no turn number
inline constexpr std::string_view side = "side";  // 1 on a side conversation; readers also take "1"

// Gateway events in general.
inline constexpr std::string_view origin = "origin";  // "request" or "response"
inline constexpr std::string_view part = "part";      // "text", "thinking", ...
inline constexpr std::string_view note = "note";      // "reminder", "mode-changed", "rule-added", ...

// Tool events.
inline constexpr std::string_view tool = "tool";
inline constexpr std::string_view input = "input";  // any JSON value
inline constexpr std::string_view phase = "phase";
inline constexpr std::string_view phaseCall = "call";      // a value of `phase`
inline constexpr std::string_view phaseResult = "result";  // a value of `phase`

// Network exchanges.
inline constexpr std::string_view bytesUp = "bytesUp";
inline constexpr std::string_view bytesDown = "bytesDown";
inline constexpr std::string_view requestBodyCut = "requestBodyCut";    // 1 when the stored body was cut short
inline constexpr std::string_view responseBodyCut = "responseBodyCut";  // 1 when the stored body was cut short

// Blob names: members of an event's blobs object, each a stored text fetched on its own.
inline constexpr std::string_view blobRequestHeaders = "requestHeaders";
inline constexpr std::string_view blobRequestBody = "requestBody";
inline constexpr std::string_view blobResponseHeaders = "responseHeaders";
inline constexpr std::string_view blobResponseBody = "responseBody";
inline constexpr std::string_view blobText = "text";  // not the `part` value "text"

}  // namespace nimbar::TraceKeys
