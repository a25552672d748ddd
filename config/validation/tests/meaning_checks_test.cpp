#include <gtest/gtest.h>

#include "config/model/testing/tree_literal.h"
#include "config/validation/meaning_checks.h"

namespace nimbar::config {
namespace {

using testing::treeFromJSON;

MeaningFile fileOf(std::string_view json, std::vector<BaseDefinition> bases = {}, std::vector<std::string> projects = {}) {
  return MeaningFile(treeFromJSON(json, "f.yaml"), MeaningContext("/home/ann", std::move(projects), std::move(bases)));
}

std::vector<std::string> paths(const std::vector<Diagnostic>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.keyPath);
  return out;
}
using V = std::vector<std::string>;

TEST(MeaningFile, FindsRunBlocksAndImageSection) {
  auto blocks = [](const MeaningFile& f) {
    std::vector<std::string> out;
    for (const auto& b : f.runBlocks()) out.push_back(b.path.description() + (b.fallback ? "->" + b.fallback->description() : ""));
    return out;
  };
  EXPECT_EQ(blocks(fileOf(R"({"kind": "BaseImage", "run": {}, "from": "x"})")), V{});
  EXPECT_EQ(fileOf(R"({"kind": "BaseImage", "from": "x"})").image()->baseKey, "from");
  EXPECT_EQ(blocks(fileOf(R"({"kind": "Project", "run": 3, "agents": {"a": {"run": {}}}})")), V{"agents.a.run"});
  EXPECT_EQ(blocks(fileOf(R"({"kind": "Project", "run": {}, "agents": {"a": {"run": {}}, "b": {}, "c.d": {"run": {}}}})")),
            (V{"run", "agents.a.run->run", "agents[\"c.d\"].run->run"}));
  const auto noKind = fileOf(R"({"kind": 3, "run": {}, "image": {}})");
  EXPECT_EQ(noKind.kind(), "");
  EXPECT_EQ(blocks(noKind), V{"run"});
  EXPECT_FALSE(noKind.image());
  EXPECT_FALSE(fileOf(R"({"kind": "Global", "image": {}})").image());
  EXPECT_FALSE(fileOf(R"({"kind": "Project", "image": []})").image());
  EXPECT_EQ(fileOf(R"({"kind": "Project", "project": {"path": "~/web"}})").ownProjectPath(), "/home/ann/web");
  EXPECT_EQ(fileOf(R"({"kind": "Global", "project": {"path": "~/web"}})").ownProjectPath(), std::nullopt);
}

TEST(MeaningDiagnostic, QuotesAndEscapes) {
  EXPECT_EQ(MeaningDiagnostic::quoted("a\"b"), "\"a\"b\"");
  EXPECT_EQ(MeaningDiagnostic::escaped("a\"b\\c'd\te\nf\rg"), R"("a\"b\\c\'d\te\nf\rg")");
  EXPECT_EQ(MeaningDiagnostic::escaped(std::string("\0\x01\x7f\xc3\xa9", 5)), "\"\\0\\u{01}\\u{7F}\xc3\xa9\"");
  const auto d = MeaningDiagnostic::make({"f", 3, 4}, KeyPath::keys({"a"}), "p", "h");
  EXPECT_EQ(d.relatedLine, std::nullopt);
  EXPECT_EQ(d.severity, Diagnostic::Severity::error);
  EXPECT_EQ(MeaningDiagnostic::make({"f", 3, 4}, KeyPath(), "p", "h", SourceMark{"f", 9, 1}).relatedLine, 9);
}

TEST(ContextChecks, SizesAndThresholds) {
  for (std::string_view ok : {"auto", "100000", "1000000", "200000"}) EXPECT_EQ(ContextChecks::sizeProblem(ok), std::nullopt) << ok;
  for (std::string_view range : {"99999", "1000001"})
    EXPECT_EQ(ContextChecks::sizeProblem(range)->problem,
              "\"" + std::string(range) + "\" is not between 100000 and 1000000 tokens");
  for (std::string_view bad : {"AUTO", "0", "0200000", "+200000", " 200000", "2e5", "", "99999999999999999999"})
    EXPECT_EQ(ContextChecks::sizeProblem(bad)->problem, MeaningDiagnostic::escaped(bad) + " is not auto or a number of tokens")
        << bad;
  EXPECT_EQ(ContextChecks::sizeProblem("")->hint, "write auto, or 100000 to 1000000 tokens in quotes, such as \"200000\"");
  EXPECT_EQ(ContextChecks::tokens("200000"), 200000);
  EXPECT_EQ(ContextChecks::tokens("auto"), std::nullopt);
  EXPECT_EQ(ContextChecks::tokens("99999"), std::nullopt);

  auto run = [](std::string_view context) {
    return ContextChecks::check(fileOf(R"({"kind": "Project", "agents": {"claude": {"run": {"context": )" +
                                       std::string(context) + "}}}}"));
  };
  EXPECT_TRUE(run(R"({"warnAt": 80, "actAt": 81})").empty());
  EXPECT_TRUE(run(R"({"actAt": 10})").empty());
  EXPECT_TRUE(run(R"({"size": 5})").empty());
  const auto equal = run(R"({"warnAt": 80, "actAt": 80})");
  ASSERT_EQ(equal.size(), 1u);
  EXPECT_EQ(equal[0].problem,
            "agents.claude.run.context.actAt is 80, which is not above agents.claude.run.context.warnAt, which is 80");
  EXPECT_EQ(equal[0].hint, "set agents.claude.run.context.actAt above agents.claude.run.context.warnAt, or "
                           "agents.claude.run.context.warnAt below agents.claude.run.context.actAt");
  EXPECT_EQ(equal[0].relatedLine, equal[0].line - 1);
  const auto floating = run(R"({"size": "x", "warnAt": 80, "actAt": 79.0})");
  ASSERT_EQ(floating.size(), 2u);
  EXPECT_EQ(floating[0].keyPath, "agents.claude.run.context.size");
  EXPECT_EQ(floating[1].problem.substr(0, 39), "agents.claude.run.context.actAt is 79, ");
}

TEST(ContradictionChecks, FollowModesProfilesAndFallbacks) {
  const auto profile = ContradictionChecks::check(
      fileOf(R"({"kind": "Project", "run": {"profile": "full-access", "changes": {"apply": "manual"}}})"));
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].keyPath, "run.changes.apply");
  EXPECT_EQ(profile[0].problem, "has no effect with run.profile: full-access");
  EXPECT_EQ(profile[0].hint, "remove run.changes, or use profile strict or open-network");
  EXPECT_EQ(profile[0].keyPathRole, Diagnostic::KeyPathRole::subject);
  EXPECT_EQ(profile[0].relatedLine, 3);
  EXPECT_TRUE(ContradictionChecks::check(fileOf(R"({"kind": "Project", "run": {"profile": "full-access",
      "filesystem": {"mode": "isolated"}, "changes": {"apply": "manual"}}})")).empty());

  const auto fallback = ContradictionChecks::check(fileOf(R"({"kind": "Project",
      "run": {"network": {"mode": "allowlist"}},
      "agents": {"claude": {"run": {"network": {"quic": true}}}}})"));
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].keyPath, "agents.claude.run.network.quic");
  EXPECT_EQ(fallback[0].problem, "has no effect with run.network.mode: allowlist");
  EXPECT_EQ(fallback[0].hint, "remove agents.claude.run.network.quic, or use network mode open");
  EXPECT_EQ(fallback[0].relatedLine, 4);  // the line of allowlist

  EXPECT_TRUE(ContradictionChecks::check(fileOf(R"({"kind": "Project",
      "agents": {"claude": {"run": {"network": {"quic": true}}}}})")).empty());
  for (std::string_view open : {R"("network": {"mode": "open"})", R"("profile": "open-network")", R"("profile": "direct")"})
    EXPECT_TRUE(ContradictionChecks::check(fileOf(R"({"kind": "Global", "run": {)" + std::string(open) +
                                                  R"(, "network": {"quic": true}}})")).empty()) << open;
  const auto strict = ContradictionChecks::check(fileOf(R"({"kind": "Global", "run": {"profile": "strict", "network": {"quic": false}}})"));
  ASSERT_EQ(strict.size(), 1u);
  EXPECT_EQ(strict[0].hint, "remove run.network.quic, or use profile open-network");
}

TEST(AutoModelChecks, RefusesAutoWithoutModels) {
  const auto tree = treeFromJSON(R"({"run": {"agent": {"model": "auto"}}})");
  const auto refused = AutoModelChecks::refusals(tree, {});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message, "run.agent.model auto is not available for this agent: its definition lists no models "
                                "to choose from. Name a model, or remove the key.");
  EXPECT_TRUE(AutoModelChecks::refusals(tree, {"opus"}).empty());
  EXPECT_TRUE(AutoModelChecks::refusals(treeFromJSON(R"({"run": {"agent": {"model": "opus"}}})"), {}).empty());
}

const std::vector<BaseDefinition> kBases{{"ubuntu-24.04", "linux", {}}, {"mac-15", "macos", {}}, {"deb", "linux", {"builder"}}};

TEST(ImageChecks, BaseAndOperatingSystem) {
  EXPECT_TRUE(ImageChecks::check(fileOf(R"({"kind": "Project", "image": {"base": "ubuntu-24.04"}})", kBases)).empty());
  EXPECT_TRUE(ImageChecks::check(fileOf(R"({"kind": "Project", "image": {"base": "ubuntu-24.04", "os": "linux"}})", kBases)).empty());
  const auto unknown = ImageChecks::check(fileOf(R"({"kind": "Project", "image": {"base": "arch"}})", kBases));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].problem, "\"arch\" is not a known base definition");
  EXPECT_EQ(unknown[0].hint, "use one of deb, mac-15, ubuntu-24.04, or add a BaseImage file of that name");
  const auto none = ImageChecks::check(fileOf(R"({"kind": "BaseImage", "from": "arch"})"));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].keyPath, "from");
  EXPECT_EQ(none[0].hint, "add a BaseImage file of that name, or remove from");
  const auto mismatch = ImageChecks::check(fileOf(R"({"kind": "Project", "image": {"base": "deb", "os": "macos"}})", kBases));
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].problem, "\"deb\" is a linux base, but image.os is macos");
  EXPECT_EQ(mismatch[0].hint, "set image.os to linux, or use a macos base: mac-15");
  EXPECT_EQ(mismatch[0].relatedLine, 4);
  const auto unwritten = ImageChecks::check(fileOf(R"({"kind": "Project", "image": {"base": "mac-15", "os": 3}})", kBases));
  ASSERT_EQ(unwritten.size(), 1u);
  EXPECT_EQ(unwritten[0].problem, "\"mac-15\" is a macos base, but image.os is linux when not written");
  EXPECT_EQ(unwritten[0].hint, "set image.os to macos, or use a linux base: deb, ubuntu-24.04");
  EXPECT_EQ(unwritten[0].relatedLine, std::nullopt);
}

TEST(ImageChecks, FilesOutsideProjectsAndEverySha256) {
  const auto files = ImageChecks::check(fileOf(R"({"kind": "Project", "project": {"path": "~/proj"},
      "image": {"files": [{"from": "~/proj/data"}, {"from": "~/proj"}, {"from": "rel/x"}, {"from": "~/other"},
                          {"from": "/srv/a/b/c"}]}})", {}, {"/srv/a", "/srv/a/b"}));
  EXPECT_EQ(paths(files), (V{"image.files[0].from", "image.files[1].from", "image.files[4].from"}));
  EXPECT_EQ(files[0].problem, "\"~/proj/data\" is inside the project at /home/ann/proj");
  EXPECT_EQ(files[0].hint, "keep files for the image outside every project, for example in ~/.nimbar-preview/projects/<project-id>/");
  EXPECT_EQ(files[2].problem, "\"/srv/a/b/c\" is inside the project at /srv/a");

  const std::string good(64, 'a');
  const std::string mixed = std::string(32, 'F') + std::string(32, '0');
  const auto hashes = ImageChecks::check(fileOf(R"({"kind": "Global", "x": {"sha256": ")" + mixed + R"("},
      "list": [{"sha256": ")" + good.substr(1) + R"("}, {"sha256": 12}, {"sha256": null}, {"sha256": ")" +
                                                 std::string(63, 'a') + "g" + R"("}], "y": ["sha256"]})"));
  ASSERT_EQ(hashes.size(), 4u);
  EXPECT_EQ(hashes[0].keyPath, "list[0].sha256");
  EXPECT_EQ(hashes[0].problem, "\"" + good.substr(1) + "\" is not 64 hexadecimal characters");
  EXPECT_EQ(hashes[1].problem, "an integer is not 64 hexadecimal characters");
  EXPECT_EQ(hashes[2].problem, "null is not 64 hexadecimal characters");
  EXPECT_EQ(hashes[3].hint, "write the SHA-256 as 64 hexadecimal characters");
  EXPECT_FALSE(ImageChecks::isSHA256(std::string(63, 'a') + " "));
}

TEST(UserChecks, GuestUsersMustExistInTheImage) {
  auto users = [](std::string_view json) { return UserChecks::check(fileOf(json, kBases)); };
  const auto plain = users(R"({"kind": "Project", "run": {"guest": {"user": "dev"}}})");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].problem, "\"dev\" is not a user of the image");
  EXPECT_EQ(plain[0].hint, "use agent or root, or declare the user in image.users");
  EXPECT_TRUE(users(R"({"kind": "Project", "run": {"guest": {"user": "root"}}})").empty());
  const auto declared = users(R"({"kind": "Project", "image": {"users": [{"name": "dev"}, {"name": "ci"}, {"name": "dev"}, "x"]},
      "run": {"guest": {"user": "ops"}}, "agents": {"claude": {"run": {"guest": {"user": "dev"}}}}})");
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].hint, "use agent, root or a user of the image: dev, ci");
  EXPECT_EQ(users(R"({"kind": "Project", "image": {"users": ["x"]}, "run": {"guest": {"user": "x"}}})").size(), 1u);
  EXPECT_TRUE(users(R"({"kind": "Project", "image": {"base": "arch"}, "run": {"guest": {"user": "x"}}})").empty());
  const auto base = users(R"({"kind": "Project", "image": {"base": "deb", "users": [{"name": "dev"}]},
      "run": {"guest": {"user": "builder"}}, "agents": {"a": {"run": {"guest": {"user": "zed"}}}}})");
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(base[0].keyPath, "agents.a.run.guest.user");
  EXPECT_EQ(base[0].hint, "use agent, root or a user of the image: dev, builder");
  EXPECT_TRUE(users(R"({"kind": "Global", "run": {"guest": {"user": "x"}}})").empty());
}

}  // namespace
}  // namespace nimbar::config
