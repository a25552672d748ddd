#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "daemon/nimbard/images/image_manifest.h"
#include "daemon/nimbard/images/image_session_host.h"
#include "daemon/nimbard/images/retention.h"
#include "kit/foundation/testing.h"
#include "storage/folder/testing.h"

namespace nimbar::daemon {
namespace {

const std::string ulid = "01J0000000000000000000000A";
const std::string sha(64, 'a');
const std::string shb(64, 'b');

ImageManifest project() {
  return ImageManifest("img_" + ulid, 3, sha, shb, ImageManifest::BaseReference{"base_" + ulid, 1, sha}, 1, sha, 5,
                       "build_" + ulid, 10, "1.0+0123456789ab", "2.0.14",
                       ImageManifest::Packages{{{"zlib", "1", "arm64"}, {"curl", "8", "arm64"}, {"curl", "7", ""}},
                                               {{"node", "20.1"}}},
                       {{"/usr/bin/z", "4755", true, false}, {"/usr/bin/a", "2755", false, true}},
                       std::string(64, '0'));
}

ImageManifest base() {
  auto m = project();
  m.id = "base_" + ulid;
  m.base.reset();
  m.configSchema.reset();
  m.configHash.reset();
  return m;
}

std::string fieldFault(const ImageManifest& m) {
  try {
    m.validate();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::internal);
    return e.message();
  }
  return "(valid)";
}

std::string decodeFault(const std::string& bytes) {
  try {
    (void)ImageManifest::decode(bytes);
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::internal);
    return e.message();
  }
  return "(decoded)";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(ImageManifest, SortsItsListsAndValidatesInOrder) {
  const auto m = project();
  EXPECT_EQ(m.packages.installed[0], (ImageManifest::Package{"curl", "7", ""}));
  EXPECT_EQ(m.packages.installed[2].name, "zlib");
  EXPECT_EQ(m.setuid[0].path, "/usr/bin/a");
  EXPECT_EQ(fieldFault(m), "(valid)");
  EXPECT_EQ(fieldFault(base()), "(valid)");
  EXPECT_TRUE(base().isBaseImage());

  const std::string lead = "The image manifest field ";
  using Edit = std::function<void(ImageManifest&)>;
  const std::vector<std::pair<Edit, std::string>> cases{
      {[](auto& x) { x.id = "base_" + ulid; }, "base is missing for a project image"},  // no: base is present
      {[](auto& x) { x.base.reset(); }, "base is missing for a project image"},
      {[](auto& x) { x.id = "cimg_" + ulid; }, "id is not an image id"},
      {[](auto& x) { x.id = "base_xyz"; }, "id is not a base id"},
      {[](auto& x) { x.version = 0; }, "version must be 1 or more"},
      {[](auto& x) { x.digest = std::string(64, 'A'); }, "digest is not a SHA-256"},
      {[](auto& x) { x.imageKey = std::string(63, 'a'); }, "imageKey is not a SHA-256"},
      {[](auto& x) { x.base->id = "img_" + ulid; }, "base.id is not a base id"},
      {[](auto& x) { x.base->version = 0; }, "base.version must be 1 or more"},
      {[](auto& x) { x.base->digest = ""; }, "base.digest is not a SHA-256"},
      {[](auto& x) { x.configSchema = 0; }, "configSchema must be 1 or more"},
      {[](auto& x) { x.configSchema.reset(); }, "configSchema is missing for a project image"},
      {[](auto& x) { x.configHash = std::string(65, 'a'); }, "configHash is not a SHA-256"},
      {[](auto& x) { x.configHash.reset(); }, "configHash is missing for a project image"},
      {[](auto& x) { x.builtAt = -1; }, "builtAt is before 1970"},
      {[](auto& x) { x.buildId = "build_"; }, "buildId is not build_ plus a ULID"},
      {[](auto& x) { x.buildId = "run_" + ulid; }, "buildId is not build_ plus a ULID"},
      {[](auto& x) { x.durationMs = -1; }, "durationMs is negative"},
      {[](auto& x) { x.guestVersion = ""; }, "guestVersion is empty"},
      {[](auto& x) { x.agentVersion = ""; }, "agentVersion is empty"},
      {[](auto& x) { x.packages.installed[1].version = ""; }, "packages.installed[1] needs a name and a version"},
      {[](auto& x) { x.setuid[1].path = "usr/bin/z"; x.setuid[1].mode = "9"; }, "setuid[1].path is not absolute"},
      {[](auto& x) { x.setuid[0].mode = "755"; }, "setuid[0].mode is not four octal digits"},
      {[](auto& x) { x.setuid[0].mode = "04755"; }, "setuid[0].mode is not four octal digits"},
      {[](auto& x) { x.setuid[0].mode = "4758"; }, "setuid[0].mode is not four octal digits"},
      {[](auto& x) { x.setuid[0].setgid = false; }, "setuid[0] has neither setuid nor setgid"},
      {[](auto& x) { x.log = "x"; }, "log is not a SHA-256"},
  };
  for (std::size_t i = 1; i < cases.size(); ++i) {
    auto x = project();
    cases[i].first(x);
    EXPECT_EQ(fieldFault(x), lead + cases[i].second + ".") << i;
  }
  // A base image may carry the project fields, and then they are checked.
  auto b = base();
  b.configSchema = 0;
  EXPECT_EQ(fieldFault(b), lead + "configSchema must be 1 or more.");
  // Lower-case ULID letters are fine in the build id.
  auto lower = project();
  lower.buildId = "build_01j0000000000000000000000a";
  EXPECT_EQ(fieldFault(lower), "(valid)");
}

TEST(ImageManifest, CanonicalFormAndStrictDecoding) {
  const auto m = project();
  const std::string text = m.canonicalJSON();
  EXPECT_TRUE(text.starts_with(R"({"agentVersion":"2.0.14","base":{"digest":")")) << text;
  EXPECT_NE(text.find(R"("packages":{"installed":[{"architecture":"","name":"curl","version":"7"})"), std::string::npos);
  EXPECT_NE(text.find(R"("setuid":[{"mode":"2755","path":"/usr/bin/a","setgid":true,"setuid":false})"),
            std::string::npos);
  EXPECT_EQ(ImageManifest::decode(text), m);

  const std::string b = base().canonicalJSON();
  EXPECT_EQ(b.find("configHash"), std::string::npos);
  EXPECT_EQ(ImageManifest::decode(b), base());

  // Any key order and white space; lists come back sorted.
  const std::string reordered = replaced(
      replaced(text, R"({"agentVersion":"2.0.14",)", "{ \n\"agentVersion\" : \"2.0.14\" ,"), R"(,"version":3})",
      R"(,"version":3 })");
  EXPECT_EQ(ImageManifest::decode(reordered), m);

  const std::string notInRecord = "The image manifest holds a field that is not in spec 8.6.";
  EXPECT_EQ(decodeFault(replaced(text, R"({"agentVersion")", R"({"extra":1,"agentVersion")")), notInRecord);
  EXPECT_EQ(decodeFault(replaced(text, R"("base":{"digest")", R"("base":{"x":[],"digest")")), notInRecord);
  EXPECT_EQ(decodeFault(replaced(text, R"({"architecture":"","name":"curl")", R"({"architecture":"","x":null,"name":"curl")")),
            notInRecord);
  EXPECT_EQ(decodeFault(replaced(text, R"({"mode":"2755")", R"({"x":true,"mode":"2755")")), notInRecord);
  EXPECT_EQ(decodeFault(replaced(text, R"("packages":{)", R"("packages":{"x":{},)")), notInRecord);
  EXPECT_EQ(decodeFault(replaced(b, R"("buildId")", R"("configHash":null,"buildId")")), notInRecord);
  EXPECT_EQ(decodeFault(replaced(b, R"("buildId")", R"("base":null,"buildId")")), notInRecord);
  EXPECT_EQ(decodeFault(replaced(b, R"("buildId")", R"("configSchema":null,"buildId")")), notInRecord);
  // The extra key is found before the identifier is judged.
  EXPECT_EQ(decodeFault(replaced(replaced(text, "img_", "cimg_"), R"({"agentVersion")", R"({"x":1,"agentVersion")")),
            notInRecord);
  EXPECT_EQ(decodeFault(replaced(text, "img_", "cimg_")), "The image manifest field id is not an image id.");

  const std::string lead = "The image manifest cannot be read: ";
  const std::vector<std::string> unreadable{
      replaced(text, R"(,"runtimes":{"node":"20.1"})", ""),
      "[]",
      "nul",
      replaced(text, R"("version":3})", R"("version":3.5})"),
      replaced(text, R"("version":3})", R"("version":"3"})"),
      replaced(text, R"({"agentVersion")", R"({"agentVersion":"x","agentVersion")"),
      ""};
  for (const auto& bad : unreadable) {
    EXPECT_TRUE(decodeFault(bad).starts_with(lead)) << bad << " -> " << decodeFault(bad);
  }
  EXPECT_EQ(ImageManifest::decode(replaced(text, R"("runtimes":{"node":"20.1"})", R"("runtimes":{})")).packages.runtimes.size(),
            0u);
  // An integer beyond 2^53 has no exact JSON number.
  EXPECT_EQ(decodeFault(replaced(text, R"("builtAt":5)", R"("builtAt":9007199254740993)")),
            "The integer 9007199254740993 has no exact JSON number (RFC 8785 uses doubles).");
}

TEST(ImageManifest, WriteAndReadFiles) {
  storage::testing::TempFolder folder;
  const auto m = project();
  const auto path = m.write(folder.path());
  EXPECT_EQ(path, folder / "manifest.json");
  EXPECT_EQ(ImageManifest::read(folder.path()), m);
  std::stringstream held;
  held << std::ifstream(path).rdbuf();
  EXPECT_EQ(held.str(), m.canonicalJSON());

  auto newer = m;
  newer.version = 4;
  newer.write(folder.path());
  EXPECT_EQ(ImageManifest::read(folder.path()).version, 4);

  // A refused write leaves the old file whole.
  auto broken = m;
  broken.log = "";
  EXPECT_EQ(testing::errorOf([&] { broken.write(folder.path()); }).message(),
            "The image manifest field log is not a SHA-256.");
  EXPECT_EQ(ImageManifest::read(folder.path()).version, 4);
  EXPECT_TRUE(testing::errorOf([&] { m.write(folder / "missing"); })
                  .message()
                  .starts_with("Cannot write " + (folder / "missing" / "manifest.json").string() + ": "));

  storage::testing::TempFolder empty;
  const auto missing = testing::errorOf([&] { ImageManifest::read(empty.path()); });
  EXPECT_EQ(missing.code(), NimbarError::Code::notFound);
  EXPECT_EQ(missing.message(), "Cannot read " + (empty / "manifest.json").string() + ": No such file or directory");

  ASSERT_EQ(::mkfifo((empty / "manifest.json").c_str(), 0600), 0);
  EXPECT_EQ(testing::errorOf([&] { ImageManifest::read(empty.path()); }).message(),
            "Cannot read " + (empty / "manifest.json").string() + ": it is not a regular file");
  std::filesystem::remove(empty / "manifest.json");
  std::filesystem::resize_file((std::ofstream(empty / "manifest.json"), empty / "manifest.json"),
                               ImageManifest::maxFileBytes + 1);
  EXPECT_EQ(testing::errorOf([&] { ImageManifest::read(empty.path()); }).message(),
            "Cannot read " + (empty / "manifest.json").string() + ": it is larger than 16 MiB");
}

// ---- retention ----

Image version(const std::string& id, std::int64_t v, ImageState state = ImageState::superseded, bool current = false,
              std::optional<std::string> baseId = std::nullopt) {
  Image i;
  i.id = id;
  i.version = v;
  i.state = state;
  i.current = current;
  i.baseImageId = std::move(baseId);
  return i;
}

VM vmOn(const std::string& imageId, VMState state) {
  VM vm;
  vm.imageId = AnyImageID::fromRawValue(imageId);
  vm.state = state;
  return vm;
}

const std::string i1 = "img_" + std::string(25, '0') + "1";
const std::string i2 = "img_" + std::string(25, '0') + "2";
const std::string i3 = "img_" + std::string(25, '0') + "3";
const std::string i4 = "img_" + std::string(25, '0') + "4";
using Ids = std::vector<std::string>;

TEST(Retention, GoldenVersions) {
  EXPECT_EQ(Retention::goldenVersions({}, {}, 3), Retention::Plan::nothing());
  const std::vector<Image> line{version(i1, 1), version(i2, 2), version(i3, 3, ImageState::ready, true),
                                version(i4, 4, ImageState::deleting)};
  EXPECT_EQ(Retention::goldenVersions(line, {}, 2), (Retention::Plan{{i2, i3}, {i1, i4}}));
  for (const std::int64_t keep : {0, 1, -5}) {
    EXPECT_EQ(Retention::goldenVersions(line, {i1}, keep), (Retention::Plan{{i1, i3}, {i2, i4}})) << keep;
  }
  // In use keeps even a version being deleted.
  EXPECT_EQ(Retention::goldenVersions(line, {i4}, 1), (Retention::Plan{{i3, i4}, {i1, i2}}));
  // No current version: keep 3 keeps the two newest.
  const std::vector<Image> superseded{version(i1, 1), version(i2, 2), version(i3, 3)};
  EXPECT_EQ(Retention::goldenVersions(superseded, {}, 3), (Retention::Plan{{i2, i3}, {i1}}));
  // Only the first current counts; the second competes by version.
  const std::vector<Image> twoCurrent{version(i1, 1, ImageState::ready, true), version(i2, 9, ImageState::ready, true),
                                      version(i3, 3)};
  EXPECT_EQ(Retention::goldenVersions(twoCurrent, {}, 2), (Retention::Plan{{i1, i2}, {i3}}));

  ImageBuild build;
  for (const auto state : {BuildState::failed, BuildState::cancelled, BuildState::interrupted, BuildState::queued,
                           BuildState::running}) {
    build.state = state;
    EXPECT_EQ(Retention::afterBuild(build, line, {}, 1), Retention::Plan::nothing());
  }
  build.state = BuildState::succeeded;
  EXPECT_EQ(Retention::afterBuild(build, line, {}, 1), (Retention::Plan{{i3}, {i1, i2, i4}}));
}

TEST(Retention, BaseImages) {
  const std::string b1 = "base_" + std::string(25, '0') + "1";
  const std::string b2 = "base_" + std::string(25, '0') + "2";
  const std::string b3 = "base_" + std::string(25, '0') + "3";
  const std::string b4 = "base_" + std::string(25, '0') + "4";
  const std::vector<Image> bases{version(b1, 1), version(b2, 2), version(b3, 3, ImageState::ready, true),
                                 version(b4, 4)};
  const std::vector<Image> images{version(i1, 1, ImageState::ready, true, b1), version(i2, 2, ImageState::superseded, false, b2),
                                  version(i3, 3, ImageState::deleting, true, b4)};
  EXPECT_EQ(Retention::baseImages(bases, images, {}), (Retention::Plan{{b1, b3}, {b2, b4}}));
  EXPECT_EQ(Retention::baseImages(bases, images, {vmOn(b2, VMState::running), vmOn(b4, VMState::stopped)}),
            (Retention::Plan{{b1, b2, b3}, {b4}}));
  EXPECT_EQ(ImageUse::versionsInUse({vmOn(b2, VMState::warm), vmOn(b4, VMState::stopped), VM{}}), std::set<std::string>{b2});
}

TEST(Retention, BuildLogs) {
  constexpr std::int64_t day = 86'400'000'000;
  const std::int64_t now = 100 * day;
  const auto build = [](std::string id, BuildState state, std::optional<std::int64_t> started,
                        std::optional<std::int64_t> ended, bool log = true, std::optional<std::string> image = {}) {
    ImageBuild b;
    b.id = std::move(id);
    b.state = state;
    b.startedAt = started;
    b.endedAt = ended;
    if (log) b.logBlob = "blob";
    b.imageId = std::move(image);
    return b;
  };
  const std::vector<ImageBuild> builds{
      build("b01", BuildState::failed, 0, now - 30 * day),                // exactly 30 days: kept
      build("b02", BuildState::failed, now, now - 30 * day - 1),          // a microsecond more: released
      build("b03", BuildState::cancelled, now - 31 * day, std::nullopt),  // by its start
      build("b04", BuildState::interrupted, std::nullopt, std::nullopt),
      build("b05", BuildState::failed, 0, 0, false),                      // no log
      build("b06", BuildState::running, 0, std::nullopt),
      build("b07", BuildState::succeeded, 0, 0, true, i1),                // image deleted
      build("b08", BuildState::succeeded, 0, 0, true, i2),                // image kept, however old
      build("b09", BuildState::failed, INT64_MIN, INT64_MIN),             // the difference overflows
      build("b10", BuildState::failed, 0, INT64_MAX),                     // ends in the far future
  };
  EXPECT_EQ(Retention::buildLogsToRelease(builds, {i1}, now), (Ids{"b02", "b03", "b07", "b09"}));
  EXPECT_EQ(Retention::buildLogsToRelease(builds, {}, INT64_MIN), Ids{});
}

// ---- session host ----

template <class T>
T await(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

class FakeManager final : public VMManager {
 public:
  int starts = 0;
  bool fails = false;
  asio::awaitable<StartedVM> start(VMStartRequest request, VMSinks) override {
    ++starts;
    if (fails) throw NimbarError(NimbarError::Code::capacity, "No memory for the VM.");
    StartedVM vm;
    vm.id = VMID("vm-7");
    vm.role = request.role;
    vm.disk = request.sourceDisk;
    co_return vm;
  }
};

class FakeSessionVM final : public ImageSessionVM {
 public:
  explicit FakeSessionVM(StartedVM vm) : vm_(std::move(vm)) {}
  const VMID& vmID() const override { return vm_.id; }
  const std::filesystem::path& disk() const override { return vm_.disk; }
  asio::awaitable<std::optional<GuestControlMessage>> inbound() override { co_return std::nullopt; }
  asio::awaitable<void> waitForHello() override { co_return; }
  asio::awaitable<void> send(HostControlMessage) override { co_return; }
  asio::awaitable<BuildVMStop> powerOff() override { co_return BuildVMStop{true, std::nullopt}; }
  asio::awaitable<std::optional<std::string>> stop() override { co_return std::nullopt; }
  std::chrono::nanoseconds pausedTime() const override { return {}; }
  std::optional<std::string> stopFault() const override { return std::nullopt; }
  asio::awaitable<std::unique_ptr<GuestConnection>> openShell(std::int64_t, std::int64_t) override {
    co_return nullptr;
  }

 private:
  StartedVM vm_;
};

TEST(VMManagerSessionHost, StartsOnlySessionVMsThroughTheManager) {
  auto manager = std::make_shared<FakeManager>();
  std::shared_ptr<VMManager> madeOver;
  VMManagerSessionHost host(manager, [&](std::shared_ptr<VMManager> m, StartedVM vm) {
    madeOver = std::move(m);
    return std::make_shared<FakeSessionVM>(std::move(vm));
  });
  for (const auto role : {LinuxVMRole::run, LinuxVMRole::goldenBuild, LinuxVMRole::baseBuild}) {
    VMStartRequest request;
    request.role = role;
    const auto e = testing::errorOf([&] { (void)await(host.startSessionVM(request, VMSinks{})); });
    EXPECT_EQ(e.code(), NimbarError::Code::internal);
    EXPECT_EQ(e.message(), "An image session needs a session VM.");
  }
  EXPECT_EQ(manager->starts, 0);

  VMStartRequest request;
  request.role = LinuxVMRole::imageSession;
  request.sourceDisk = "/images/disk.raw";
  const auto vm = await(host.startSessionVM(request, VMSinks{}));
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->vmID(), VMID("vm-7"));
  EXPECT_EQ(vm->disk(), "/images/disk.raw");
  EXPECT_EQ(madeOver, manager);

  manager->fails = true;
  const auto e = testing::errorOf([&] { (void)await(host.startSessionVM(request, VMSinks{})); });
  EXPECT_EQ(e.code(), NimbarError::Code::capacity);
  EXPECT_EQ(e.message(), "No memory for the VM.");
  EXPECT_EQ(manager->starts, 2);
}

TEST(ImageSessionWorkspace, DefaultReleaseDoesNothing) {
  struct Folder final : VerifiedShareFolder {
    std::filesystem::path p = "/p";
    const std::filesystem::path& path() const override { return p; }
    void verify() const override {}
  };
  struct Workspace final : ImageSessionWorkspace {
    asio::awaitable<std::shared_ptr<const VerifiedShareFolder>> share(std::filesystem::path) override {
      co_return std::make_shared<Folder>();
    }
    asio::awaitable<void> copy(std::shared_ptr<const VerifiedShareFolder>, BuildID, VMID) override { co_return; }
  };
  Workspace w;
  const auto folder = await(w.share("/p"));
  w.release(*folder);
  EXPECT_EQ(folder->path(), "/p");
}

}  // namespace
}  // namespace nimbar::daemon
