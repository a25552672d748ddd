#include <gtest/gtest.h>

#include "config/model/testing/tree_literal.h"
#include "config/validation/meaning_checks.h"

namespace nimbar::config {
namespace {

using testing::treeFromJSON;

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

std::vector<std::string> problems(const std::vector<Diagnostic>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.keyPath + ": " + d.problem);
  return out;
}
using V = std::vector<std::string>;

TEST(PortChecks, Entries) {
  for (std::string_view ok : {"3000", "1024", "65535", "8080:3000", "8080:80", "2000:65535"})
    EXPECT_EQ(PortChecks::entryProblem(ok), std::nullopt) << ok;
  struct Case {
    std::string entry;
    std::string problem;
    std::string hint;
  } cases[] = {
      {"80", R"("80" listens on host port 80, the same as its guest port, which is below 1024)",
       "pick a host port of 1024 or more, such as 8080:80"},
      {"80:3000", R"("80:3000" listens on host port 80, which is below 1024)", "pick a host port of 1024 or more, such as 3000"},
      {"1023:1023", R"("1023:1023" listens on host port 1023, which is below 1024)",
       "pick a host port of 1024 or more, such as 9023:1023"},
      {"0", R"("0" names port 0, which is not between 1 and 65535)", "use a port from 1 to 65535"},
      {"70000", R"("70000" names port 70000, which is not between 1 and 65535)", "use a port from 1 to 65535"},
      {"03000", R"("03000" has a port with a leading zero)", "write the port without leading zeros"},
      {"8080:0300", R"("8080:0300" has a port with a leading zero)", "write the port without leading zeros"},
      {"0300:80", R"("0300:80" has a port with a leading zero)", "write the port without leading zeros"},
      {"80:70000", R"("80:70000" names port 70000, which is not between 1 and 65535)", "use a port from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto p = PortChecks::entryProblem(c.entry);
    ASSERT_TRUE(p) << c.entry;
    EXPECT_EQ(p->problem, c.problem);
    EXPECT_EQ(p->hint, c.hint);
  }
  for (std::string_view bad : {"123456", ":3000", "3000:", "1:2:3", "", "30 00", "+3000", "-1"}) {
    auto p = PortChecks::entryProblem(bad);
    ASSERT_TRUE(p) << bad;
    EXPECT_EQ(p->problem, MeaningDiagnostic::escaped(bad) + " is not a port or a pair of ports");
    EXPECT_EQ(p->hint, "write a port such as 3000, or a host port and a guest port such as 8080:3000");
    EXPECT_EQ(PortChecks::parse(bad), std::nullopt);
  }
  EXPECT_EQ(PortChecks::parse("3000"), (PortChecks::Mapping{3000, 3000}));
  EXPECT_EQ(PortChecks::parse("8080:3000"), (PortChecks::Mapping{8080, 3000}));
  EXPECT_EQ(PortChecks::parse("80"), std::nullopt);
}

TEST(PortChecks, ListsCountAndRepeats) {
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(std::to_string(3000 + i));
  EXPECT_EQ(problems(PortChecks::checkList(KeyPath::keys({"run", "ports"}), treeFromJSON(jsonList(seventeen)))),
            V{"run.ports: 17 ports are listed; at most 16 are allowed"});
  seventeen[16] = "3000:9";
  EXPECT_EQ(problems(PortChecks::checkList(KeyPath::keys({"p"}), treeFromJSON(jsonList(seventeen)))),
            (V{"p: 17 ports are listed; at most 16 are allowed",
               R"(p[16]: "3000:9" listens on host port 3000, which "3000" already uses)"}));
  const auto repeat = PortChecks::checkList(KeyPath::keys({"p"}), treeFromJSON(R"(["80", "3000", 5, "3000:4000", "5000:4000"])"));
  ASSERT_EQ(repeat.size(), 2u);
  EXPECT_EQ(repeat[1].keyPath, "p[3]");
  EXPECT_EQ(repeat[1].hint, "give each entry its own host port");
  EXPECT_EQ(repeat[1].relatedLine, repeat[1].line - 2);
}

TEST(VolumeChecks, RepeatsOverlapsAndLimits) {
  auto check = [](const std::vector<std::string>& items) {
    return problems(VolumeChecks::checkList(KeyPath::keys({"v"}), treeFromJSON(jsonList(items))));
  };
  EXPECT_EQ(check({"/home/ann/data", "/home/ann/data/"}), V{R"(v[1]: "/home/ann/data/" is listed twice)"});
  EXPECT_EQ(check({"/home/ann", "/home/ann/data"}),
            V{R"(v[1]: "/home/ann/data" lies inside "/home/ann", which is also listed)"});
  EXPECT_EQ(check({"/home/ann/data", "/home/ann"}),
            V{R"(v[1]: "/home/ann/data" lies inside "/home/ann", which is also listed)"});
  EXPECT_EQ(check({"/home/ann/data", "/home/ann/database", "/home/Ann/data"}), V{});
  EXPECT_EQ(check({"/a", "/a/b", "/a/b/c"}), (V{R"(v[1]: "/a/b" lies inside "/a", which is also listed)",
                                               R"(v[2]: "/a/b/c" lies inside "/a", which is also listed)"}));
  EXPECT_EQ(check({"/x/1", "/x/2", "/x"}), V{R"(v[2]: "/x/1" lies inside "/x", which is also listed)"});
  EXPECT_EQ(check({"/x", "/"}), V{R"(v[1]: "/x" lies inside "/", which is also listed)"});
  EXPECT_EQ(check({"/", "//"}), V{R"(v[1]: "//" is listed twice)"});
  EXPECT_EQ(check({"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8", "/9"}),
            V{"v: 9 further folders are listed; at most 8 are allowed"});
  const std::string longPath = "/" + std::string(1024, 'a');
  EXPECT_EQ(check({longPath, longPath.substr(0, 1024)}), V{"v[0]: the path is 1025 bytes long; at most 1024 are allowed"});

  const auto related = VolumeChecks::checkList(KeyPath(), treeFromJSON(R"(["/a", "/b", "/a/x"])"));
  ASSERT_EQ(related.size(), 1u);
  EXPECT_EQ(related[0].relatedLine, related[0].line - 2);
  const std::vector<std::string> ann{"home", "ann"}, annData{"home", "ann", "data"};
  EXPECT_TRUE(VolumeChecks::isUnder(annData, ann));
  EXPECT_FALSE(VolumeChecks::isUnder(ann, ann));
}

TEST(VolumeChecks, ManyVolumesStayNearLinear) {
  std::vector<std::string> items;
  for (int i = 0; i < 12000; ++i) items.push_back("/data/" + std::to_string(i % 6000) + "/x");
  items.push_back("/data");
  const auto found = VolumeChecks::checkList(KeyPath(), treeFromJSON(jsonList(items)));
  ASSERT_EQ(found.size(), 6002u);  // count, 6000 repeats, the outer folder last
  EXPECT_EQ(found.back().problem, R"("/data/0/x" lies inside "/data", which is also listed)");
}

TEST(McpChecks, NamesListsAndServers) {
  EXPECT_EQ(McpChecks::nameProblem("github"), std::nullopt);
  EXPECT_EQ(McpChecks::nameProblem("my-server_2"), std::nullopt);
  EXPECT_EQ(McpChecks::nameProblem(std::string(64, 'a')), std::nullopt);
  EXPECT_EQ(McpChecks::nameProblem("")->problem, "an MCP server name is empty");
  EXPECT_EQ(McpChecks::nameProblem(std::string(65, 'a'))->problem, "an MCP server name is 65 bytes long");
  std::string wide;
  for (int i = 0; i < 33; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(McpChecks::nameProblem(wide)->problem, "an MCP server name is 66 bytes long");
  EXPECT_EQ(McpChecks::nameProblem(wide.substr(0, 40))->problem, "\"" + wide.substr(0, 40) + "\" is not a valid MCP server name");
  EXPECT_EQ(McpChecks::nameProblem("a.b")->problem, R"("a.b" is not a valid MCP server name)");
  EXPECT_EQ(McpChecks::nameProblem("a b")->hint, "use 1 to 64 ASCII letters, digits, '-' and '_', such as github");
  const std::vector<std::string> names{"ok", "bad name"};
  EXPECT_EQ(McpChecks::listProblem(names)->problem, R"("bad name" is not a valid MCP server name)");
  EXPECT_EQ(McpChecks::listProblem(std::vector<std::string>(33, "a"))->problem,
            "33 MCP servers are listed; at most 32 are allowed");

  std::string servers = "{";
  for (int i = 0; i < 33; ++i) servers += (i ? ", \"s" : "\"s") + std::to_string(i) + (i == 32 ? ".x" : "") + "\": {}";
  servers += R"(, "bad/name": {"hosts": )" + jsonList(std::vector<std::string>(33, "h")) + "}}";
  const auto found = McpChecks::checkServers(KeyPath::keys({"mcp", "servers"}), treeFromJSON(servers));
  EXPECT_EQ(problems(found), (V{"mcp.servers: 34 MCP servers are listed; at most 32 are allowed",
                                R"(mcp.servers["s32.x"]: "s32.x" is not a valid MCP server name)",
                                R"(mcp.servers.bad/name: "bad/name" is not a valid MCP server name)",
                                R"(mcp.servers.bad/name.hosts: 33 hosts are listed for one MCP server; at most 32 are allowed)"}));

  const MeaningFile agent(treeFromJSON(R"({"kind": "Agent", "run": {"agent": {"mcp": {"allow": [3, "ok", "no good"]}}},
      "mcp": {"servers": {"bad name": {}}}})"), MeaningContext("/home/ann"));
  EXPECT_EQ(problems(McpChecks::check(agent)), V{R"(run.agent.mcp.allow[2]: "no good" is not a valid MCP server name)"});
}

}  // namespace
}  // namespace nimbar::config
