#include <gtest/gtest.h>

#include <fstream>

#include "config/model/effective_config.h"
#include "config/model/testing/tree_literal.h"
#include "daemon/nimbard/images/effective_image.h"
#include "daemon/nimbard/images/image_key.h"
#include "daemon/nimbard/images/step_format.h"
#include "kit/foundation/canonical_json.h"
#include "kit/foundation/testing.h"
#include "storage/folder/testing.h"

namespace nimbar::daemon {
namespace {

using Source = ProvisionStepPlan::Source;

std::string messageOf(const std::function<void()>& f, NimbarError::Code code = NimbarError::Code::configInvalid) {
  const auto e = testing::errorOf(f);
  EXPECT_EQ(e.code(), code) << e.message();
  return e.message();
}

ConfigImage::StepsItem step(std::optional<std::string> name, std::optional<std::string> run,
                            std::optional<std::string> timeout = std::nullopt) {
  return {std::move(name), std::move(run), std::move(timeout)};
}

TEST(EffectiveImage, DefaultsAndTheirJSONValue) {
  const EffectiveImage fromEmpty{ConfigImage{}};
  EXPECT_EQ(fromEmpty, EffectiveImage{});
  EXPECT_EQ(fromEmpty.diskBytes, 107374182400);
  EXPECT_EQ(fromEmpty.distro, "ubuntu-24.04");
  EXPECT_EQ(fromEmpty.base, "ubuntu-24.04");
  // python3: json.dumps(img, sort_keys=True, separators=(",", ":"))
  EXPECT_EQ(CanonicalJSON::encode(fromEmpty.jsonValue()),
            R"({"arch":"arm64","base":"ubuntu-24.04","build":{"network":{"mode":"allowlist"}},)"
            R"("diskBytes":107374182400,"distro":"ubuntu-24.04","os":"linux","rosetta":false})");

  ConfigImage mac;
  mac.os = ConfigGuestOS::macos;
  const EffectiveImage macImage(mac);
  EXPECT_EQ(macImage.distro, std::nullopt);
  EXPECT_EQ(macImage.base, std::nullopt);
  const JSONValue macValue = macImage.jsonValue();
  const auto* members = macValue.objectValue();
  ASSERT_NE(members, nullptr);
  EXPECT_FALSE(members->contains("distro"));
  EXPECT_FALSE(members->contains("base"));

  const config::EffectiveConfig none(config::testing::treeFromJSON("{}"), {});
  EXPECT_EQ(EffectiveImage(none), EffectiveImage{});
}

TEST(EffectiveImage, SizeRule) {
  for (const auto& [text, bytes] : std::vector<std::pair<std::string, std::int64_t>>{
           {"512 MB", 536870912}, {"1GB", 1073741824}, {"8388608GB", std::int64_t{1} << 53}, {"100GB", 107374182400}}) {
    EXPECT_EQ(EffectiveImage::sizeBytes(text, "image.disk"), bytes) << text;
  }
  EXPECT_EQ(messageOf([] { EffectiveImage::sizeBytes("8388609GB", "image.disk"); }),
            "image.disk \"8388609GB\" is too large.");
  for (const std::string& bad : std::vector<std::string>{"0GB", "05GB", "+5GB", "-5GB", "1.5GB", "5gb", "5GiB", "5", "GB", "5  GB", "5 MB ",
                                "12345678901234567890GB", " 5GB"}) {
    EXPECT_EQ(messageOf([&] { EffectiveImage::sizeBytes(bad, "image.disk"); }),
              "image.disk \"" + bad + "\" is not a size; write a whole number and MB or GB.");
  }
  ConfigImage big;
  big.disk = "9999999999999GB";  // the product overflows 64 bits
  EXPECT_EQ(messageOf([&] { EffectiveImage{big}; }), "image.disk \"9999999999999GB\" is too large.");

  EffectiveImage direct;
  direct.diskBytes = (std::int64_t{1} << 53) + 1;
  EXPECT_EQ(messageOf([&] { (void)direct.jsonValue(); }), "image.disk is too large.");
}

TEST(EffectiveImage, StepsAndTheirOrderOfFaults) {
  ConfigImage c;
  c.steps = std::vector{step("a", "x"), step(std::nullopt, "y")};
  EXPECT_EQ(messageOf([&] { EffectiveImage{c}; }), "image.steps[1] needs both name and run (spec 13.4).");
  c.steps = std::vector{step("a", "x", "2 h"), step(std::nullopt, "y")};
  EXPECT_EQ(messageOf([&] { EffectiveImage{c}; }),
            "image.steps[0].timeout \"2 h\" is not a duration; write one such as 45m or 2h.");
  c.steps = std::vector{step(std::nullopt, "y")};
  c.disk = "5";
  EXPECT_EQ(messageOf([&] { EffectiveImage{c}; }),
            "image.disk \"5\" is not a size; write a whole number and MB or GB.");

  c = ConfigImage{};
  c.steps = std::vector{step("", ""), step("b", "echo", "45m")};
  const EffectiveImage image(c);
  EXPECT_EQ(image.steps, (std::vector<EffectiveImage::Step>{{"", "", 1800}, {"b", "echo", 2700}}));
  const JSONValue value = image.jsonValue();
  EXPECT_EQ(CanonicalJSON::encode(value.objectValue()->find("steps")->second),
            R"([{"name":"","run":"","timeoutSeconds":1800},{"name":"b","run":"echo","timeoutSeconds":2700}])");
}

TEST(EffectiveImage, JSONValueLeavesEmptyMembersOut) {
  ConfigImage c;
  c.packages = ConfigImage::Packages{std::nullopt, std::vector<std::string>{"jq"}};
  c.build = ConfigImage::Build{ConfigImage::Build::Network{std::vector<ConfigRule>{ConfigRule{.host = "a.example"}},
                                                           ConfigNetworkMode::agentMcp}};
  c.tools = std::vector{ConfigImage::ToolsItem{.name = "t"}};
  c.env = std::map<std::string, std::string>{{"A", "1"}};
  c.verify = std::vector<std::string>{"true"};
  c.rosetta = true;
  const auto value = EffectiveImage(c).jsonValue();
  EXPECT_EQ(CanonicalJSON::encode(value),
            R"({"arch":"arm64","base":"ubuntu-24.04","build":{"network":{"allow":[{"host":"a.example"}],)"
            R"("mode":"agent-mcp"}},"diskBytes":107374182400,"distro":"ubuntu-24.04","env":{"A":"1"},"os":"linux",)"
            R"("packages":{"brew":["jq"]},"rosetta":true,"tools":[{"name":"t"}],"verify":["true"]})");

  ConfigImage ab;
  ab.packages = ConfigImage::Packages{std::vector<std::string>{"a", "b"}, std::nullopt};
  ConfigImage ba;
  ba.packages = ConfigImage::Packages{std::vector<std::string>{"b", "a"}, std::nullopt};
  EXPECT_NE(EffectiveImage(ab), EffectiveImage(ba));
  EXPECT_NE(EffectiveImage(ab).jsonValue(), EffectiveImage(ba).jsonValue());
}

TEST(StepFormat, TimeLimits) {
  for (const auto& [text, seconds] : std::vector<std::pair<std::string, std::int64_t>>{
           {"30s", 30}, {"45m", 2700}, {"2h", 7200}, {"9007199254740992s", std::int64_t{1} << 53}}) {
    EXPECT_EQ(StepFormat::timeoutSeconds(text), seconds) << text;
  }
  EXPECT_EQ(StepFormat::timeoutSeconds(std::nullopt), 1800);
  EXPECT_EQ(messageOf([] { StepFormat::timeoutSeconds("9007199254740993s"); }),
            "timeout \"9007199254740993s\" is too long.");
  EXPECT_EQ(messageOf([] { StepFormat::timeoutSeconds("9999999999999999h", "k"); }), "k \"9999999999999999h\" is too long.");
  for (const std::string& bad : std::vector<std::string>{"0s", "05m", "+5m", "1.5h", "90", "2 h", "2H", "1d", "", "m", "99999999999999999999s"}) {
    EXPECT_EQ(messageOf([&] { StepFormat::timeoutSeconds(bad, "image.steps[0].timeout"); }),
              "image.steps[0].timeout \"" + bad + "\" is not a duration; write one such as 45m or 2h.");
  }
}

TEST(StepFormat, PlanAndRefusals) {
  EXPECT_TRUE(StepFormat::plan(EffectiveImage{}).empty());

  EffectiveImage image;
  image.aptPackages = {"git", "curl"};
  image.steps = {{"a", "echo a", 30}, {"b", "echo b", 60}};
  image.verify = {"git --version", "curl --version"};
  const std::string apt =
      "export DEBIAN_FRONTEND=noninteractive\napt-get update\napt-get install -y --no-install-recommends 'git' 'curl'\n";
  EXPECT_EQ(StepFormat::plan(image), (std::vector<ProvisionStepPlan>{
                                         {1, "image.packages.apt", apt, 1800, Source::aptPackages},
                                         {2, "a", "echo a", 30, Source::step},
                                         {3, "b", "echo b", 60, Source::step},
                                         {4, "image.verify[0]", "git --version", 1800, Source::verify},
                                         {5, "image.verify[1]", "curl --version", 1800, Source::verify},
                                     }));
  image.aptPackages.clear();
  const auto plan = StepFormat::plan(image);
  EXPECT_EQ(plan.front().index, 1);
  EXPECT_EQ(plan.front().name, "a");
  EXPECT_EQ(plan[2].index, 3);
  EXPECT_EQ(plan[2].name, "image.verify[0]");

  EXPECT_EQ(StepFormat::shellQuoted("it's"), "'it'\\''s'");
  EXPECT_EQ(StepFormat::shellQuoted(""), "''");

  EffectiveImage all = image;
  all.brewPackages = {"x"};
  all.runtimes = {{"node", "20"}};
  all.tools = {ConfigImage::ToolsItem{.name = "t"}};
  all.users = {ConfigImage::UsersItem{.name = "u"}};
  all.env = {{"A", "1"}};
  all.files = {ConfigImage::FilesItem{.to = "/x"}};
  EXPECT_EQ(messageOf([&] { StepFormat::plan(all); }),
            "Build step format 1 cannot build image.packages.brew, image.runtimes, image.tools, image.users, "
            "image.env, image.files; use image.packages.apt and image.steps instead.");
  EffectiveImage envOnly;
  envOnly.env = {{"A", "1"}};
  envOnly.verify = {"true"};
  EXPECT_EQ(messageOf([&] { StepFormat::plan(envOnly); }),
            "Build step format 1 cannot build image.env; use image.packages.apt and image.steps instead.");
  EXPECT_EQ(StepFormat::verifySteps(envOnly, 7).front().index, 7);

  EXPECT_EQ(ProvisionStepPlan::sourceFromRaw("verify"), Source::verify);
  EXPECT_EQ(ProvisionStepPlan::sourceFromRaw("Step"), std::nullopt);
}

const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

TEST(ImageKey, DefaultKeyVectorAndInputs) {
  // python3: hashlib.sha256(json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
  // with doc = {"baseImageDigest": "a"*64, "guestBinarySHA256": "b"*64, "image": <default section>,
  // "stepFormatVersion": 1}
  const ImageKey::Inputs inputs{EffectiveImage{}, digestA, digestB, StepFormat::version};
  EXPECT_EQ(inputs.stepFormatVersion, 1);
  const std::string key = ImageKey::compute(inputs);
  EXPECT_EQ(key, "a35eb5c11c86ceaad556c10a56dcba12fa5c39d1371aa4863f202180d273e564");

  auto changed = inputs;
  changed.image.rosetta = true;
  EXPECT_NE(ImageKey::compute(changed), key);
  changed = inputs;
  changed.baseImageDigest = std::string(64, 'c');
  EXPECT_NE(ImageKey::compute(changed), key);
  changed = inputs;
  changed.guestBinarySHA256 = std::string(64, 'c');
  EXPECT_NE(ImageKey::compute(changed), key);
  changed = inputs;
  changed.stepFormatVersion = 2;
  EXPECT_NE(ImageKey::compute(changed), key);

  // The guest's app version is not an input, only its digest.
  const config::EffectiveConfig config(config::testing::treeFromJSON("{}"), {});
  EXPECT_EQ(ImageKey::compute(config, digestA, GuestBinary("1.0.0", digestB)), key);
  EXPECT_EQ(ImageKey::compute(config, digestA, GuestBinary("2.0.0", digestB)), key);
  const config::EffectiveConfig badDisk(config::testing::treeFromJSON(R"({"image":{"disk":"5"}})"), {});
  EXPECT_EQ(messageOf([&] { ImageKey::compute(badDisk, digestA, GuestBinary("1", digestB)); }),
            "image.disk \"5\" is not a size; write a whole number and MB or GB.");
}

TEST(ImageKey, RefusesBadInputsInOrder) {
  const auto internal = NimbarError::Code::internal;
  EXPECT_EQ(messageOf([] { ImageKey::compute({EffectiveImage{}, "A", "B", 0}); }, internal),
            "The base image digest \"A\" is not a SHA-256.");
  EXPECT_EQ(messageOf([] { ImageKey::compute({EffectiveImage{}, digestA, std::string(64, 'B'), 0}); }, internal),
            "The guest binary digest \"" + std::string(64, 'B') + "\" is not a SHA-256.");
  EXPECT_EQ(messageOf([] { ImageKey::compute({EffectiveImage{}, digestA, std::string(63, 'b'), 1}); }, internal),
            "The guest binary digest \"" + std::string(63, 'b') + "\" is not a SHA-256.");
  EXPECT_EQ(messageOf([] { ImageKey::compute({EffectiveImage{}, digestA, digestB, 0}); }, internal),
            "Step format version 0 is not valid.");
  EXPECT_EQ(messageOf([] { GuestBinary("1", std::string(65, 'a')); }, internal),
            "The guest binary digest \"" + std::string(65, 'a') + "\" is not a SHA-256.");
}

TEST(GuestBinary, DigestOfEmptyAndMiBMultipleFiles) {
  storage::testing::TempFolder folder;
  { std::ofstream(folder / "empty"); }
  EXPECT_EQ(GuestBinary::sha256OfFile(folder / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string twoMiB(2 << 20, 'x');
  { std::ofstream(folder / "big", std::ios::binary) << twoMiB; }
  EXPECT_EQ(GuestBinary::sha256OfFile(folder / "big"), ContentHash::sha256Hex(twoMiB));
  const auto e = testing::errorOf([&] { GuestBinary::sha256OfFile(folder / "missing"); });
  EXPECT_EQ(e.code(), NimbarError::Code::notFound);
  EXPECT_EQ(e.message(), "Cannot read " + (folder / "missing").string() + ": No such file or directory");
  EXPECT_EQ(GuestBinary("1.2.0", "0123456789ab" + std::string(52, 'f')).version(), "1.2.0+0123456789ab");
}

}  // namespace
}  // namespace nimbar::daemon
