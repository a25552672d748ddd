// The hello's facts about this guest: the OS name, the boot time and the image id, read from
// files below the service's root. None of them ever fails the hello.
#include <cerrno>
#include <chrono>

#include "guest/linux/internal/agent/agent.h"
#include "guest/linux/internal/facts/facts.h"
#include "guest/linux/internal/proto/frame.h"

namespace nimbar::guest::agent {
namespace {

bool accepted(const GuestHello& h) {
  return proto::guardedStatus([&] { GuestControlMessage{h}.validate(); }).ok();
}

GuestHello probe() {
  GuestHello h;
  h.protocolNumber = proto::ProtocolNumber;
  h.guestVersion = "x";
  h.os = "x";
  h.guestInstanceId = "x";
  h.nextAnswer = 1;
  return h;
}

}  // namespace

std::string Agent::path(std::string_view guestPath) const {
  std::string out = root_;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") out.clear();
  out += guestPath;
  return out;
}

std::string Agent::imageID() {
  const std::string file(facts::ImageFile);
  auto text = facts::readLimited(path(file), facts::ImageFileLimit);
  if (!text) {
    if (result::errnoOf(text.error()) != ENOENT) logf("cannot read " + file + ": " + text.error().text());
    return "";
  }
  auto id = facts::imageIdOf(*text);
  if (!id) {
    logf(file + " is not valid JSON: " + id.error().text());
    return "";
  }
  GuestHello h = probe();
  h.imageId = *id;
  if (!accepted(h)) {
    logf(file + " holds an image id the protocol refuses");
    return "";
  }
  return *id;
}

std::string Agent::osName() const {
  auto text = facts::readLimited(path(facts::OSReleaseFile), facts::OSReleaseLimit);
  if (!text) return "Linux";
  auto name = facts::prettyName(*text);
  if (!name) return "Linux";
  GuestHello h = probe();
  h.os = *name;
  return accepted(h) ? *name : "Linux";
}

std::int64_t Agent::bootTime() const {
  auto t = facts::readBootTime(path(facts::StatFile));
  return t ? *t : started_;
}

GuestHello Agent::hello() {
  GuestHello h;
  h.protocolNumber = proto::ProtocolNumber;
  h.guestVersion = cfg_.Version;
  h.os = osName();
  h.bootTime = bootTime();
  h.imageId = imageID();
  h.guestInstanceId = instance_;
  h.nextAnswer = 0;
  return h;
}

}  // namespace nimbar::guest::agent
