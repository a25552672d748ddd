#include "kit/access/sign_in_way.h"

#include <string>

namespace nimbar {

namespace {

using Key = SignInWaySetup::Key;
using HostCommand = SignInWaySetup::HostCommand;
using HostKeychain = SignInWaySetup::HostKeychain;

constexpr auto kArgv = codec::field(enumText(Key::argv), &HostCommand::argv);
constexpr auto kCommandPrefix = codec::field(enumText(Key::tokenPrefix), &HostCommand::tokenPrefix);
constexpr auto kService = codec::field(enumText(Key::service), &HostKeychain::service);
constexpr auto kKeychainPrefix = codec::field(enumText(Key::tokenPrefix), &HostKeychain::tokenPrefix);

std::string readKind(const codec::Json& j, codec::Reader& r) {
  const std::string_view key = enumText(Key::kind);
  const auto it = j.find(key);
  if (it == j.end()) r.keyNotFound(key);
  codec::Reader::Step step(r, codec::PathItem::member(key));
  if (it->is_null()) r.valueNotFound("String");
  if (!it->is_string()) r.typeMismatch("String", *it);
  return it->get_ref<const std::string&>();
}

}  // namespace

SignInWaySetup readJSON(std::type_identity<SignInWaySetup>, const codec::Json& j, codec::Reader& r) {
  if (!j.is_object()) r.typeMismatch("Dictionary<String, Any>", j);
  const std::string kind = readKind(j, r);
  if (kind == "paste") return {SignInWaySetup::Paste{}};
  if (kind == "hostCommand") {
    HostCommand payload;
    codec::readField(kArgv, codec::kPlainRules, j, payload, r);
    codec::readField(kCommandPrefix, codec::kPlainRules, j, payload, r);
    return {std::move(payload)};
  }
  if (kind == "hostKeychain") {
    HostKeychain payload;
    codec::readField(kService, codec::kPlainRules, j, payload, r);
    codec::readField(kKeychainPrefix, codec::kPlainRules, j, payload, r);
    return {std::move(payload)};
  }
  codec::Reader::Step step(r, codec::PathItem::member(enumText(Key::kind)));
  r.dataCorrupted("Unknown setup kind.");
}

codec::Json writeJSON(const SignInWaySetup& setup, codec::Writer& w) {
  codec::Json out = codec::Json::object();
  const std::string kindKey(enumText(Key::kind));
  if (const auto* command = std::get_if<HostCommand>(&setup.value)) {
    out[kindKey] = "hostCommand";
    codec::writeField(kArgv, codec::kPlainRules, *command, out, w);
    codec::writeField(kCommandPrefix, codec::kPlainRules, *command, out, w);
  } else if (const auto* keychain = std::get_if<HostKeychain>(&setup.value)) {
    out[kindKey] = "hostKeychain";
    codec::writeField(kService, codec::kPlainRules, *keychain, out, w);
    codec::writeField(kKeychainPrefix, codec::kPlainRules, *keychain, out, w);
  } else {
    out[kindKey] = "paste";
  }
  return out;
}

}  // namespace nimbar
