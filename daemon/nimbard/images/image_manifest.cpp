#include "daemon/nimbard/images/image_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "daemon/nimbard/images/error_text.h"
#include "kit/codec/json_unique_keys.h"
#include "kit/codec/record.h"
#include "kit/foundation/canonical_json.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/identifiers.h"
#include "kit/foundation/json_value_json.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::daemon {

inline constexpr codec::RecordRules kManifestRecordRules{
    .refuseUnknownKeys = false, .omitEmptyLists = false, .nullIsAbsent = true};

constexpr auto recordOf(std::type_identity<ImageManifestBaseReference>) {
  using R = ImageManifestBaseReference;
  return codec::record<R>(kManifestRecordRules, codec::field("digest", &R::digest), codec::field("id", &R::id),
                          codec::field("version", &R::version));
}
constexpr auto recordOf(std::type_identity<ImageManifestPackage>) {
  using R = ImageManifestPackage;
  return codec::record<R>(kManifestRecordRules, codec::field("architecture", &R::architecture),
                          codec::field("name", &R::name), codec::field("version", &R::version));
}
constexpr auto recordOf(std::type_identity<ImageManifestPackages>) {
  using R = ImageManifestPackages;
  return codec::record<R>(kManifestRecordRules, codec::field("installed", &R::installed),
                          codec::field("runtimes", &R::runtimes));
}
constexpr auto recordOf(std::type_identity<ImageManifestSetuidFile>) {
  using R = ImageManifestSetuidFile;
  return codec::record<R>(kManifestRecordRules, codec::field("mode", &R::mode), codec::field("path", &R::path),
                          codec::field("setgid", &R::setgid), codec::field("setuid", &R::setuid));
}
constexpr auto recordOf(std::type_identity<ImageManifest>) {
  using R = ImageManifest;
  return codec::record<R>(kManifestRecordRules,
                          codec::field("agentVersion", &R::agentVersion),
                          codec::field("base", &R::base),
                          codec::field("buildId", &R::buildId),
                          codec::field("builtAt", &R::builtAt),
                          codec::field("configHash", &R::configHash),
                          codec::field("configSchema", &R::configSchema),
                          codec::field("digest", &R::digest),
                          codec::field("durationMs", &R::durationMs),
                          codec::field("guestVersion", &R::guestVersion),
                          codec::field("id", &R::id),
                          codec::field("imageKey", &R::imageKey),
                          codec::field("log", &R::log),
                          codec::field("packages", &R::packages),
                          codec::field("setuid", &R::setuid),
                          codec::field("version", &R::version));
}

namespace {

[[noreturn]] void broken(std::string_view path, std::string_view problem) {
  throw NimbarError(NimbarError::Code::internal,
                    "The image manifest field " + std::string(path) + " " + std::string(problem) + ".");
}

[[noreturn]] void unreadable(std::string_view description) {
  throw NimbarError(NimbarError::Code::internal, "The image manifest cannot be read: " + std::string(description));
}

bool isBaseID(std::string_view text) { return BaseImageID::fromRawValue(text).has_value(); }
bool isSHA256(std::string_view text) { return ContentHash::isSHA256Hex(text); }

}  // namespace

ImageManifest::ImageManifest(std::string id_, std::int64_t version_, std::string digest_, std::string imageKey_,
                             std::optional<BaseReference> base_, std::optional<std::int64_t> configSchema_,
                             std::optional<std::string> configHash_, std::int64_t builtAt_, std::string buildId_,
                             std::int64_t durationMs_, std::string guestVersion_, std::string agentVersion_,
                             Packages packages_, std::vector<SetuidFile> setuid_, std::string log_)
    : id(std::move(id_)),
      version(version_),
      digest(std::move(digest_)),
      imageKey(std::move(imageKey_)),
      base(std::move(base_)),
      configSchema(configSchema_),
      configHash(std::move(configHash_)),
      builtAt(builtAt_),
      buildId(std::move(buildId_)),
      durationMs(durationMs_),
      guestVersion(std::move(guestVersion_)),
      agentVersion(std::move(agentVersion_)),
      packages(std::move(packages_)),
      setuid(std::move(setuid_)),
      log(std::move(log_)) {
  sortLists();
}

void ImageManifest::sortLists() {
  // Architecture before version; texts in byte order, which for UTF-8 is code point order.
  std::sort(packages.installed.begin(), packages.installed.end(), [](const Package& a, const Package& b) {
    return std::tie(a.name, a.architecture, a.version) < std::tie(b.name, b.architecture, b.version);
  });
  std::sort(setuid.begin(), setuid.end(), [](const SetuidFile& a, const SetuidFile& b) { return a.path < b.path; });
}

bool ImageManifest::isBaseImage() const noexcept { return id.starts_with(BaseImageIDPrefix::prefix); }

void ImageManifest::validate() const {
  if (isBaseImage()) {
    if (!isBaseID(id)) broken("id", "is not a base id");
  } else if (!ImageID::fromRawValue(id)) {
    broken("id", "is not an image id");
  }
  if (version < 1) broken("version", "must be 1 or more");
  if (!isSHA256(digest)) broken("digest", "is not a SHA-256");
  if (!isSHA256(imageKey)) broken("imageKey", "is not a SHA-256");
  if (base) {
    if (!isBaseID(base->id)) broken("base.id", "is not a base id");
    if (base->version < 1) broken("base.version", "must be 1 or more");
    if (!isSHA256(base->digest)) broken("base.digest", "is not a SHA-256");
  } else if (!isBaseImage()) {
    broken("base", "is missing for a project image");
  }
  if (configSchema) {
    if (*configSchema < 1) broken("configSchema", "must be 1 or more");
  } else if (!isBaseImage()) {
    broken("configSchema", "is missing for a project image");
  }
  if (configHash) {
    if (!isSHA256(*configHash)) broken("configHash", "is not a SHA-256");
  } else if (!isBaseImage()) {
    broken("configHash", "is missing for a project image");
  }
  if (builtAt < 0) broken("builtAt", "is before 1970");
  if (!buildId.starts_with(buildIDPrefix) || !ULID::fromString(std::string_view(buildId).substr(buildIDPrefix.size()))) {
    broken("buildId", "is not build_ plus a ULID");
  }
  if (durationMs < 0) broken("durationMs", "is negative");
  if (guestVersion.empty()) broken("guestVersion", "is empty");
  if (agentVersion.empty()) broken("agentVersion", "is empty");
  for (std::size_t i = 0; i < packages.installed.size(); ++i) {
    const auto& p = packages.installed[i];
    if (p.name.empty() || p.version.empty()) {
      broken("packages.installed[" + std::to_string(i) + "]", "needs a name and a version");
    }
  }
  for (std::size_t i = 0; i < setuid.size(); ++i) {
    const auto& f = setuid[i];
    const std::string place = "setuid[" + std::to_string(i) + "]";
    if (!f.path.starts_with('/')) broken(place + ".path", "is not absolute");
    if (f.mode.size() != 4 || !std::all_of(f.mode.begin(), f.mode.end(), [](char c) { return c >= '0' && c <= '7'; })) {
      broken(place + ".mode", "is not four octal digits");
    }
    if (!f.setuid && !f.setgid) broken(place, "has neither setuid nor setgid");
  }
  if (!isSHA256(log)) broken("log", "is not a SHA-256");
}

JSONValue ImageManifest::jsonValue() const { return CanonicalJSON::jsonValue(*this); }

std::string ImageManifest::canonicalJSON() const {
  validate();
  return CanonicalJSON::encode(jsonValue());
}

ImageManifest ImageManifest::decode(std::string_view bytes) {
  codec::Json tree;
  ImageManifest record;
  JSONValue open;
  try {
    // A repeated key is refused as unreadable: the second value would silently win.
    tree = parseJSONUniqueKeys(bytes);
    record = fromJSON<ImageManifest>(tree);
  } catch (const codec::DecodeError& e) {
    unreadable(e.description());
  }
  try {
    codec::Reader reader;
    open = jsonValueFromTree(tree, reader, JSONValue::Integers::nearest);
  } catch (const codec::DecodeError& e) {
    unreadable(e.description());
  }
  // Whatever the record does not carry (an unknown key at any depth, a null for an optional
  // field) makes the two values differ.
  if (record.jsonValue() != open) {
    throw NimbarError(NimbarError::Code::internal, "The image manifest holds a field that is not in spec 8.6.");
  }
  record.sortLists();
  record.validate();
  return record;
}

std::filesystem::path ImageManifest::write(const std::filesystem::path& folder) const {
  const std::filesystem::path target = folder / fileName;
  const std::string bytes = canonicalJSON();
  try {
    io::writeFileAtomically(target, bytes);
  } catch (const NimbarError& e) {
    throw NimbarError(NimbarError::Code::internal, "Cannot write " + target.string() + ": " + e.message());
  }
  return target;
}

ImageManifest ImageManifest::read(const std::filesystem::path& folder) {
  const std::filesystem::path source = folder / fileName;
  const auto cannotRead = [&](const std::string& why) {
    return NimbarError(NimbarError::Code::notFound, "Cannot read " + source.string() + ": " + why);
  };
  // Non-blocking, and only a regular file: a FIFO in its place must not hold the caller.
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw cannotRead(images::errorText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw cannotRead(images::errorText(errno));
  if (!S_ISREG(st.st_mode)) throw cannotRead("it is not a regular file");
  std::string bytes;
  bytes.resize(maxFileBytes + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw cannotRead(images::errorText(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > maxFileBytes) throw cannotRead("it is larger than 16 MiB");
  bytes.resize(have);
  return decode(bytes);
}

}  // namespace nimbar::daemon
