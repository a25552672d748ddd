#include "daemon/nimbard/workspace/project_identity.h"

#include "config/yaml/yaml_pass.h"
#include "daemon/nimbard/workspace/tests/workspace_fixture.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using nimbar::testing::errorOf;

TEST(ProjectIdentity, IdentifierVectors) {
  EXPECT_EQ(ProjectIdentity::nameStem("/home/me/Web App"), "web-app");
  EXPECT_EQ(ProjectIdentity::projectID("web-app", "/home/me/Web App"), "web-app-4094bd");
  EXPECT_EQ(ProjectIdentity::projectID("web-app", "/home/me/Web App", 1), "web-app-812f6d");
  EXPECT_NE(ProjectIdentity::projectID("web-app", "/home/me/Web App", 10),
            ProjectIdentity::projectID("web-app", "/home/me/Web App", 1));
}

TEST(ProjectIdentity, Stems) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p/My Project (2)", "my-project-2"},
      {"/p/___", "project"},
      {"/p/\u00e9t\u00e9", "t"},
      {"/p/\u65e5\u672c", "project"},
      {"/p/" + std::string(60, 'a'), std::string(40, 'a')},
      {"/p/" + std::string(39, 'a') + "-b", std::string(39, 'a')},
      {"/p/--x--", "x"},
      {"/", "project"},
  };
  for (const auto& [folder, stem] : cases) EXPECT_EQ(ProjectIdentity::nameStem(folder), stem) << folder;
  EXPECT_EQ(ProjectIdentity::displayName("/p/\u65e5\u672c"), "\u65e5\u672c");
  EXPECT_EQ(ProjectIdentity::displayName("/"), "project");
}

TEST(ProjectIdentity, SettingsFileBytesAndRoundTripThroughTheYAMLReader) {
  EXPECT_EQ(ProjectIdentity::fileText("web-app-4094bd", "Web App", "/home/me/Web App"),
            "schema: 1\nkind: Project\nproject:\n  id: web-app-4094bd\n  name: \"Web App\"\n  path: "
            "\"\\/home\\/me\\/Web App\"\n");
  for (const std::string& text : {std::string("a\"b\\c"), std::string("del\x7f"), std::string("nel\u0085"),
                                 std::string("ls\u2028ps\u2029"), std::string("\ufeffbom"), std::string("F=eb\uffffWW"),
                                 std::string("tab\tnl\ncr\r"), std::string("\u00e9t\u00e9 \u65e5\u672c")}) {
    const std::string file = ProjectIdentity::fileText("x-000000", text, "/p/" + text);
    const auto outcome = config::YAMLPass::run(file, "file:///config.yaml");
    ASSERT_NE(outcome.document(), nullptr) << file;
    const config::ConfigNode* project = outcome.document()->root()["project"];
    ASSERT_NE(project, nullptr);
    ASSERT_NE((*project)["name"], nullptr);
    EXPECT_EQ(*(*project)["name"]->stringValue(), text);
    EXPECT_EQ(*(*project)["path"]->stringValue(), "/p/" + text);
  }
  EXPECT_EQ(errorOf([] { ProjectIdentity::fileText("x", "ok", "/p/\xff"); }).code(), NimbarError::Code::invalidState);
}

class ProjectRootTest : public testing::TempTree {};

TEST_F(ProjectRootTest, FindsTheNearestGitFolderBelowHome) {
  mkdir("home/repo/a/b");
  mkdir("home/repo/.git");
  write("home/wt/.git", "gitdir: x\n");
  mkdir("home/wt/c");
  mkdir("outside/.git");
  mkdir("outside/x");
  mkdir("home/.git");
  const std::string home = fs::canonical(path("home")).string();
  EXPECT_EQ(ProjectRoot::find(path("home/repo/a/b").string(), home), home + "/repo");
  EXPECT_EQ(ProjectRoot::find(path("home/wt/c").string() + "/", home), home + "/wt");
  EXPECT_EQ(ProjectRoot::find(path("outside/x").string(), home), fs::canonical(path("outside/x")).string());
  EXPECT_EQ(ProjectRoot::find(home, home), home);
  mkdir("home/plain/d");
  EXPECT_EQ(ProjectRoot::find(path("home/plain/d").string(), home), home + "/plain/d");  // home's .git never counts
}

}  // namespace
}  // namespace nimbar::daemon
