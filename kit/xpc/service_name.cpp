#include "kit/xpc/service_name.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "kit/foundation/content_hash.h"
#include "kit/ipc/channel.h"

namespace nimbar {

std::string ServiceName::debug(std::string_view root) {
  return std::string(release) + ".dev." + ContentHash::sha256Hex(root).substr(0, 8);
}

NimbarError ProtocolVersion::mismatchError() {
  return NimbarError(NimbarError::Code::invalidState, std::string(mismatchMessage));
}

void ProtocolVersion::check(std::int64_t client, std::int64_t daemon) {
  if (client != daemon) throw mismatchError();
}

bool PeerPolicy::isValid(std::string_view teamIdentifier) {
  if (teamIdentifier.size() != 10) return false;
  for (char c : teamIdentifier) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool digit = c >= '0' && c <= '9';
    if (!upper && !digit) return false;
  }
  return true;
}

std::string PeerPolicy::releaseRequirement(std::string_view teamIdentifier) {
  if (!isValid(teamIdentifier)) {
    throw NimbarError(NimbarError::Code::internal,
                      "This build has no valid team identifier, so Nimbar will not connect.");
  }
  // Inserted only after the check, so it can never carry a quote.
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(teamIdentifier) + "\"";
}

PeerPolicy PeerPolicy::release(std::string_view teamIdentifier) {
  return PeerPolicy(Signed{releaseRequirement(teamIdentifier)});
}

PeerPolicy PeerPolicy::debug(std::optional<std::uint32_t> uid) {
  return PeerPolicy(SameUser{uid.value_or(static_cast<std::uint32_t>(::geteuid()))});
}

PeerPolicy PeerPolicy::forThisBuild(std::string_view teamIdentifier) { return release(teamIdentifier); }

bool PeerPolicy::accepts(std::uint32_t peerUserId) const {
  if (const auto* s = asSameUser()) return s->uid == peerUserId;
  return true;
}

namespace {

bool executableWithin(pid_t pid, const std::string& folder) {
  if (pid <= 0 || folder.empty()) return false;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  const std::string path = exe.string();
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

bool PeerPolicy::admits(const ipc::PeerCredentials& peer) const {
  if (isSigned()) {
    if (asSigned()->requirement.empty()) return false;
    if (peer.uid != ::geteuid()) return false;
    if (!executableWithin(peer.pid, programFolder())) return false;
  }
  return accepts(static_cast<std::uint32_t>(peer.uid));
}

std::string programFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path().string();
}

}  // namespace nimbar
