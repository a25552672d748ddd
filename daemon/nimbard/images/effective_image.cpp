#include "daemon/nimbard/images/effective_image.h"

#include "config/model/effective_config.h"
#include "daemon/nimbard/images/step_format.h"
#include "kit/foundation/canonical_json.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

namespace {

[[noreturn]] void invalid(std::string_view key, std::string_view text, std::string_view tail) {
  throw NimbarError(NimbarError::Code::configInvalid,
                    std::string(key) + " \"" + std::string(text) + "\" " + std::string(tail));
}

template <class T>
T valueOr(const std::optional<T>& v) {
  return v ? *v : T{};
}

}  // namespace

std::int64_t EffectiveImage::sizeBytes(std::string_view text, std::string_view key) {
  constexpr std::string_view notASize = "is not a size; write a whole number and MB or GB.";
  std::int64_t unit = 0;
  if (text.ends_with("GB")) {
    unit = std::int64_t{1} << 30;
  } else if (text.ends_with("MB")) {
    unit = std::int64_t{1} << 20;
  } else {
    invalid(key, text, notASize);
  }
  std::string_view number = text.substr(0, text.size() - 2);
  if (number.ends_with(' ')) number.remove_suffix(1);
  if (number.empty() || number.front() < '1' || number.front() > '9') invalid(key, text, notASize);
  std::int64_t n = 0;
  for (char c : number) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      invalid(key, text, notASize);
    }
  }
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(n, unit, &bytes) || bytes > maxExactInteger) invalid(key, text, "is too large.");
  return bytes;
}

EffectiveImage::EffectiveImage(const config::EffectiveConfig& config) : EffectiveImage(config.image()) {}

EffectiveImage::EffectiveImage(const ConfigImage& config) {
  os = config.os.value_or(ConfigGuestOS::linux);
  const std::optional<std::string> configuredDistro =
      config.distro ? std::optional<std::string>(enumText(*config.distro)) : std::nullopt;
  if (os == ConfigGuestOS::macos) {
    distro = configuredDistro;
    base = config.base;
  } else {
    distro = configuredDistro.value_or(std::string(linuxBase));
    base = config.base.value_or(std::string(linuxBase));
  }
  arch = config.arch ? std::string(enumText(*config.arch)) : std::string("arm64");
  diskBytes = sizeBytes(config.disk ? std::string_view(*config.disk) : defaultDisk, "image.disk");
  rosetta = config.rosetta.value_or(false);
  if (config.packages) {
    aptPackages = valueOr(config.packages->apt);
    brewPackages = valueOr(config.packages->brew);
  }
  runtimes = valueOr(config.runtimes);
  tools = valueOr(config.tools);
  users = valueOr(config.users);
  env = valueOr(config.env);
  files = valueOr(config.files);
  if (config.steps) {
    for (std::size_t i = 0; i < config.steps->size(); ++i) {
      const auto& item = (*config.steps)[i];
      const std::string place = "image.steps[" + std::to_string(i) + "]";
      if (!item.name || !item.run) {
        throw NimbarError(NimbarError::Code::configInvalid, place + " needs both name and run (spec 13.4).");
      }
      steps.push_back(Step{*item.name, *item.run, StepFormat::timeoutSeconds(item.timeout, place + ".timeout")});
    }
  }
  verify = valueOr(config.verify);
  const auto* network = config.build && config.build->network ? &*config.build->network : nullptr;
  buildNetworkMode = network && network->mode ? *network->mode : ConfigNetworkMode::allowlist;
  buildNetworkAllow = network ? valueOr(network->allow) : std::vector<ConfigRule>{};
}

JSONValue EffectiveImage::jsonValue() const {
  const auto strings = [](const std::vector<std::string>& list) {
    JSONValue::Array out;
    out.reserve(list.size());
    for (const auto& s : list) out.emplace_back(s);
    return JSONValue(std::move(out));
  };
  const auto texts = [](const std::map<std::string, std::string>& map) {
    JSONValue::Object out;
    for (const auto& [k, v] : map) out.emplace(k, JSONValue(v));
    return JSONValue(std::move(out));
  };

  JSONValue::Object network{{"mode", JSONValue(enumText(buildNetworkMode))}};
  if (!buildNetworkAllow.empty()) {
    JSONValue::Array allow;
    for (const auto& rule : buildNetworkAllow) allow.push_back(CanonicalJSON::jsonValue(rule));
    network.emplace("allow", JSONValue(std::move(allow)));
  }
  if (diskBytes > maxExactInteger || diskBytes < -maxExactInteger) {
    throw NimbarError(NimbarError::Code::configInvalid, "image.disk is too large.");
  }
  JSONValue::Object o{
      {"os", JSONValue(enumText(os))},
      {"arch", JSONValue(arch)},
      {"rosetta", JSONValue(rosetta)},
      {"build", JSONValue(JSONValue::Object{{"network", JSONValue(std::move(network))}})},
      {"diskBytes", JSONValue(static_cast<double>(diskBytes))},
  };
  if (distro) o.emplace("distro", JSONValue(*distro));
  if (base) o.emplace("base", JSONValue(*base));
  if (!aptPackages.empty() || !brewPackages.empty()) {
    JSONValue::Object packages;
    if (!aptPackages.empty()) packages.emplace("apt", strings(aptPackages));
    if (!brewPackages.empty()) packages.emplace("brew", strings(brewPackages));
    o.emplace("packages", JSONValue(std::move(packages)));
  }
  if (!runtimes.empty()) o.emplace("runtimes", texts(runtimes));
  if (!tools.empty()) o.emplace("tools", CanonicalJSON::jsonValue(tools));
  if (!users.empty()) o.emplace("users", CanonicalJSON::jsonValue(users));
  if (!files.empty()) o.emplace("files", CanonicalJSON::jsonValue(files));
  if (!env.empty()) o.emplace("env", texts(env));
  if (!steps.empty()) {
    JSONValue::Array list;
    for (const auto& s : steps) {
      list.emplace_back(JSONValue::Object{{"name", JSONValue(s.name)},
                                          {"run", JSONValue(s.run)},
                                          {"timeoutSeconds", JSONValue(static_cast<double>(s.timeoutSeconds))}});
    }
    o.emplace("steps", JSONValue(std::move(list)));
  }
  if (!verify.empty()) o.emplace("verify", strings(verify));
  return JSONValue(std::move(o));
}

}  // namespace nimbar::daemon
