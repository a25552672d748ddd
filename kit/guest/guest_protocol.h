// Protocol numbers, feature gates and the limits of every control message field. Guest agents
// ship inside VM images, so a host meets guests older and newer than itself: these constants
// decide which ones it talks to and bound everything that crosses the link.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/vocab/project_setting_limits.h"  // ClosedRange

namespace nimbar {

namespace GuestProtocol {

inline constexpr std::int64_t current = 8;
inline constexpr std::int64_t oldestAccepted = 6;
inline constexpr std::int64_t firstShellProtocol = 3;
inline constexpr std::int64_t firstVolumesProtocol = 4;
inline constexpr std::int64_t firstPortForwardProtocol = 5;
inline constexpr std::int64_t firstSystemFilesProtocol = 6;
inline constexpr std::int64_t firstContextFilesProtocol = 6;
inline constexpr std::int64_t firstImageSessionProtocol = 7;
inline constexpr std::int64_t firstPermissionModeProtocol = 8;

inline constexpr std::string_view noShellsMessage =
    "This run's image is older than shell terminals. Start the run again to rebuild it.";
inline constexpr std::string_view noVolumesMessage =
    "This run's image is older than further folders (run.filesystem.volumes). Start the run again "
    "to rebuild it, or remove the further folders.";
inline constexpr std::string_view noPortForwardMessage =
    "This run's image is older than port forwarding. Start the run again to rebuild it.";
inline constexpr std::string_view olderGuestMessage =
    "This image was built with an older Nimbar guest agent. Rebuild the image to use it.";
inline constexpr std::string_view newerGuestMessage =
    "This image's guest agent is newer than this version of Nimbar. Update Nimbar or rebuild the "
    "image.";

// True when a guest speaking `guest` may talk to a host speaking `spoken` (by default `current`).
bool accepts(std::int64_t guest, std::int64_t spoken = GuestProtocol::current);
// Throws invalidState with the older- or newer-guest message when `accepts` is false.
void check(std::int64_t guest, std::int64_t spoken = GuestProtocol::current);

}  // namespace GuestProtocol

namespace GuestLimits {

inline constexpr std::int64_t maxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr ClosedRange safeNonNegative{0, maxSafeInteger};
inline constexpr std::int64_t jsonDepth = 8;
inline constexpr std::int64_t jsonValues = 100'000;
inline constexpr ClosedRange protocolNumber{1, 65'535};
inline constexpr std::int64_t identifierBytes = 128;
inline constexpr std::int64_t versionBytes = 128;
inline constexpr std::int64_t osBytes = 256;
inline constexpr std::int64_t stateBytes = 64;
inline constexpr ClosedRange stepIndex{0, 9'999};
inline constexpr std::int64_t stepNameBytes = 256;
inline constexpr std::int64_t scriptBytes = 131'072;
inline constexpr ClosedRange timeoutMs{1, 86'400'000};
inline constexpr ClosedRange exitCode{-1, 255};
inline constexpr std::int64_t caCertificateBytes = 16'384;
inline constexpr std::int64_t environmentEntries = 64;
inline constexpr std::int64_t environmentNameBytes = 128;
inline constexpr std::int64_t environmentValueBytes = 2'048;
inline constexpr std::int64_t pathBytes = 4'096;
inline constexpr std::int64_t packages = 2'048;
inline constexpr std::int64_t runtimeVersions = 64;
inline constexpr std::int64_t manifestFieldBytes = 64;
inline constexpr std::int64_t architectureBytes = 16;
inline constexpr std::int64_t setuidFiles = 128;
inline constexpr std::int64_t setuidPathBytes = 256;
inline constexpr std::int64_t setuidModeDigits = 4;
inline constexpr std::int64_t stepOutputBytes = 65'536;
inline constexpr ClosedRange sessionIdleSeconds{60, 86'400};
inline constexpr std::int64_t userNameBytes = 32;
inline constexpr ClosedRange userId{1, 65'534};
inline constexpr std::int64_t argvEntries = 64;
inline constexpr std::int64_t argumentBytes = 1'024;
inline constexpr std::int64_t clientArguments = 48;
inline constexpr std::int64_t vmLocalFolders = 64;
inline constexpr std::int64_t relativePathBytes = 512;
inline constexpr std::int64_t homeFiles = 16;
inline constexpr std::int64_t homeFilesBytes = 262'144;
inline constexpr std::int64_t homeFileModeDigits = 4;
inline constexpr std::int64_t termBytes = 64;
inline constexpr ClosedRange terminalDimension{1, 65'535};
inline constexpr ClosedRange agentExitCode{0, 255};
inline constexpr ClosedRange agentSignal{0, 64};
inline constexpr std::int64_t terminalPayloadBytes = 65'536;
inline constexpr ClosedRange frozen{0, 4'194'304};
inline constexpr std::int64_t systemFiles = 4;
inline constexpr std::int64_t systemFilesBytes = 8'192;
inline constexpr std::int64_t systemFilePathBytes = 256;
inline constexpr std::int64_t contextFiles = 16;
inline constexpr std::int64_t contextIdBytes = 32;
inline constexpr std::int64_t contextListFiles = 64;
inline constexpr ClosedRange contextIndex{0, 63};
inline constexpr std::int64_t contextDataBytes = 262'144;

// True when a client may add `text` to the agent's arguments: at most `argumentBytes` UTF-8
// bytes and no control character other than tab, line feed and carriage return.
bool acceptsArgument(std::string_view text);

}  // namespace GuestLimits

}  // namespace nimbar
