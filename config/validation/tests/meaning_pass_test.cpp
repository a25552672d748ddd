#include <gtest/gtest.h>

#include "config/model/testing/tree_literal.h"
#include "config/validation/gate_version.h"
#include "config/validation/meaning_pass.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::config {
namespace {

using testing::treeFromJSON;

// Everything exists, so only the text decides.
class EverythingIsAFolder final : public MeaningFileSystem {
 public:
  FileItemKind itemKind(std::string_view) const override { return FileItemKind::directory; }
};

MeaningContext context() {
  return MeaningContext("/home/ann", {}, {{"ubuntu-24.04", "linux", {}}}, std::make_shared<EverythingIsAFolder>());
}

TEST(MeaningPass, SortsByLineColumnThenNfcKeyPath) {
  auto d = [](std::int64_t line, std::int64_t column, std::string key, std::string problem) {
    return Diagnostic("f", line, column, std::move(key), std::move(problem));
  };
  std::vector<Diagnostic> list{d(4, 1, "z", "4"), d(3, 7, "a", "3"), d(3, 5, "run.b", "b"), d(3, 5, "run.a", "a1"),
                               d(3, 5, "run.a", "a2"), d(2, 9, "x", "2"), d(3, 5, "run.\u00e9", "e1"),
                               d(3, 5, "run.e\u0301x", "e2")};
  sortInFileOrder(list);
  std::vector<std::string> order;
  for (const auto& x : list) order.push_back(x.problem);
  // "é" composed sorts before "éx" however either was written.
  EXPECT_EQ(order, (std::vector<std::string>{"2", "a1", "a2", "b", "e1", "e2", "3", "4"}));
}

TEST(MeaningPass, ManyFaultProjectFile) {
  const auto tree = treeFromJSON(R"({
    "kind": "Project",
    "project": {"path": "~"},
    "image": {"base": "arch", "files": [{"from": "~/x", "sha256": "nope"}]},
    "run": {
      "profile": "full-access",
      "changes": {"apply": "manual"},
      "guest": {"user": "dev"},
      "network": {"mode": "blocked", "quic": true, "allowPrivate": ["8.8.8.0/24"],
                  "allow": [{"id": "a", "paths": ["x"]}, {"id": "a"}],
                  "blockAddresses": ["1.2.3"], "blockCountries": ["xx"]},
      "filesystem": {"volumes": ["/srv", "/srv/a"]},
      "ports": ["80"],
      "agent": {"mcp": {"allow": ["a b"]}},
      "context": {"size": "1", "warnAt": 90, "actAt": 80}
    },
    "mcp": {"servers": {"": {}}}
  })", "/home/ann/.nimbar-preview/projects/p/config.yaml");
  const auto found = MeaningPass::check(ConfigDocument(tree.mark().file, tree, std::string(64, '0')), context());
  std::vector<std::string> got;
  for (const auto& d : found) got.push_back(std::to_string(d.line) + ":" + std::to_string(d.column) + " " + d.keyPath);
  // The unknown base silences the user check; the copied file lies in the project folder "~".
  EXPECT_EQ(got, (std::vector<std::string>{
                     "3:9 project.path", "5:9 image.base", "8:13 image.files[0].from", "9:15 image.files[0].sha256",
                     "13:5 run.changes.apply", "18:5 run.network.quic", "20:9 run.network.allowPrivate[0]",
                     "25:13 run.network.allow[0].paths[0]", "27:13 run.network.allow[1].id",
                     "29:9 run.network.blockAddresses[0]", "31:9 run.network.blockCountries[0]",
                     "35:9 run.filesystem.volumes[1]", "37:7 run.ports[0]", "41:11 run.agent.mcp.allow[0]",
                     "43:11 run.context.size", "45:12 run.context.actAt", "48:7 mcp.servers[\"\"]"}));
  EXPECT_TRUE(MeaningPass::check(treeFromJSON("{}"), context()).empty());
  EXPECT_NO_THROW(MeaningPass::validate(ConfigDocument("f", treeFromJSON("{}"), std::string(64, '0')), context()));
  try {
    MeaningPass::validate(ConfigDocument("f", tree, std::string(64, '0')), context());
    FAIL() << "no error";
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::configInvalid);
    EXPECT_EQ(e.diagnostics(), found);
    EXPECT_EQ(e.message(), "The configuration is not valid: 17 errors.");
  }
}

TEST(VersionGate, ManyGatedItemsStayNearLinear) {
  std::string allow = "[";
  for (int i = 0; i < 3000; ++i) allow += std::string(i ? ", " : "") + R"({"protocol": "tcp", "x": {"y": [1, 2]}})";
  allow += "]";
  const auto tree = treeFromJSON(R"({"kind": "Global", "run": {"changes": {"limits": {"deep": )" + allow +
                                 R"(}}, "network": {"allow": )" + allow + "}}}");
  const auto found = VersionGate::check(tree);
  ASSERT_EQ(found.size(), 3001u);
  EXPECT_EQ(found[0].keyPath, "run.changes.limits");
  // A repeated key is hidden below its first report too.
  EXPECT_EQ(VersionGate::check(treeFromJSON(R"({"kind": "Global", "run": {"changes": {"limits": {"a": 1}, "apply": "automatic", "limits": {"b": 2}}}})")).size(), 2u);
  EXPECT_EQ(found[3000].keyPath, "run.network.allow[2999].protocol");
}

}  // namespace
}  // namespace nimbar::config
