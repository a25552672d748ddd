// The schema's built-in patterns: each compiles under ICU, accepts and refuses what the settings
// rules say, and gives up on a value built to backtrack instead of holding the check.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "config/validation/schema_check_context.h"
#include "config/validation/schema_checks.h"

namespace nimbar::config {
namespace {

std::set<std::string> allPatterns() {
  std::set<std::string> out;
  const auto addRule = [&](const ValueRule& rule) {
    if (rule.pattern) out.insert(*rule.pattern);
  };
  for (const auto* spec : SchemaChecks::allSections()) {
    if (!spec->keyPattern.empty()) out.insert(spec->keyPattern);
    addRule(spec->item);
    for (const auto& row : spec->rows) addRule(row.rule);
  }
  return out;
}

const std::string& itemPattern(std::string_view check) { return *SchemaChecks::section(check).item.pattern; }
const std::string& rowPattern(std::string_view check, std::string_view key) {
  return *SchemaChecks::section(check).row(key)->rule.pattern;
}

TEST(SchemaPatterns, EveryBuiltInPatternCompiles) {
  const auto patterns = allPatterns();
  EXPECT_GE(patterns.size(), 25u);
  for (const auto& pattern : patterns) EXPECT_TRUE(SchemaCheckContext::compiles(pattern)) << pattern;
  // The labelled patterns keep their written lengths.
  EXPECT_EQ(itemPattern("defsRunNetworkAllowPrivate").size(), 191u);
  EXPECT_EQ(itemPattern("defsRunFilesystemVolumes").size(), 57u);
  EXPECT_EQ(itemPattern("defsRunNetworkDeny").size(), 100u);
  EXPECT_EQ(SchemaChecks::section("defsEnvMap").keyPattern.size(), 24u);
  EXPECT_EQ(itemPattern("defsImagePackagesApt").size(), 38u);
}

struct PatternCase {
  std::string name;
  std::string pattern;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

TEST(SchemaPatterns, AcceptedAndRefusedValues) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  const std::vector<PatternCase> cases = {
      {"host",
       itemPattern("defsRunNetworkDeny"),
       {"api.example.com", "*.example.com", "localhost", "API.Example.com", "192.0.2.10", label63 + ".com"},
       {"*", "*example.com", "api.*.example.com", "*.*.example.com", "example.com.", "example.com:443", "my_host.com",
        "-api.example.com", "api-.example.com", label64 + ".com", "https://example.com", ""}},
      {"method",
       itemPattern("ruleMethods"),
       {"GET", "POST"},
       {"get", "Get", ""}},
      {"rule paths",
       itemPattern("rulePaths"),
       {"/", "/v1/", "/v1/*/items", "/v1/**", "/*", "/a/b"},
       {"v1", "/**/x", "/v*/x", "//x", "/a b", "/a\t"}},
      {"range",
       itemPattern("defsRunNetworkAllowPrivate"),
       {"10.0.0.0/8", "10.0.0.0/32", "fd00::/8", "::/0", "192.168.1.0/24", "fe80::1:2/128"},
       {"10.0.0.0", "010.0.0.0/8", "256.0.0.0/8", "10.0.0.0/33", "fd00::/129", "fd00::", "10.0.0.0/8\n"}},
      {"address",
       itemPattern("defsRunNetworkBlockAddresses"),
       {"203.0.113.7", "2001:db8::1", "203.0.113.0/24", "..."},
       {"example.com", "10.0.0.0/1234", ""}},
      {"country", itemPattern("defsRunNetworkBlockCountries"), {"KP", "US"}, {"kp", "KPR", "K"}},
      {"absolute path",
       itemPattern("defsRunFilesystemVolumes"),
       {"/home/me/shared", "/home/me/.config", "/home/me/shared/", "/a"},
       {"~/shared", "/", "//home", "/home//me", "/home/../etc", "/home/me/.", "/home/./me", "/home/me\tx", "relative",
        "/home/me\x7f"}},
      {"folder name",
       itemPattern("defsRunFilesystemVmLocal"),
       {"node_modules", ".venv", "...", "a b"},
       {"a/b", ".", "..", ""}},
      {"port", itemPattern("defsRunPorts"), {"3000", "8080:3000", "0", "99999:1"}, {"3000:", ":3000", "123456", "30 00", "a"}},
      {"id", rowPattern("agent", "id"), {"my-agent-2", "a"}, {"MyAgent", "1agent", "-a", "a_b", ""}},
      {"rule id", rowPattern("rule", "id"), {"1password", "github-api"}, {"-x", "A", "a_b", "a.b"}},
      {"memory",
       rowPattern("globalVmProfilesEntry", "memory"),
       {"16GB", "20 MB", "1MB"},
       {"16 gb", "016GB", "16  GB", "1.5GB", "16TB", "0GB", "16 GB\n"}},
      {"root", rowPattern("globalStorage", "root"), {"/data", "~/nimbar", "/"}, {"data", "~bob/x", "~"}},
      {"context size",
       rowPattern("defsRunContext", "size"),
       {"auto", "200000", "1500000", "100000"},
       {"Auto", "020000", "99999", "12345678", "200000 "}},
      {"value", rowPattern("defsRunAgent", "model"), {"opus", "gpt-5.1", "[1m]", "a_b"}, {"-x", "a b", "", std::string(65, 'a')}},
      {"non-blank", itemPattern("defsRunChangesProtected"), {"*.env", "a b"}, {" x", "x ", "", " "}},
      {"guest user", rowPattern("defsRunGuest", "user"), {"agent", "_x", "root"}, {"Agent", "1x", std::string(33, 'a')}},
      {"project id",
       rowPattern("projectProject", "id"),
       {"payments-api-3f9a2c", "a-1b2-3f9a2c"},
       {"payments-api-3F9A2C", "api-3f9a2", "api-3f9a2cc", "-3f9a2c", "a/b-3f9a2c"}},
      {"visible", rowPattern("projectProject", "name"), {"  x", "name"}, {"   ", ""}},
      {"file mode", rowPattern("defsImageFilesItem", "mode"), {"0755", "644"}, {"8", "07555", "75"}},
      {"duration", rowPattern("defsImageStepsItem", "timeout"), {"45m", "90s", "2h"}, {"0m", "1d", "45"}},
      {"package", itemPattern("defsImagePackagesApt"), {"curl", "jq=1.7.1", "g++", "lib@2/x"}, {"a b", "-x", "x="}},
      {"runtime name", SchemaChecks::section("defsImageRuntimes").keyPattern, {"node", "python@3", "a/b:c"}, {"-node", "a b"}},
      {"sha256", rowPattern("defsImageToolsItem", "sha256"), {std::string(64, 'a')}, {std::string(63, 'a'), std::string(64, 'g')}},
      {"url", rowPattern("defsImageToolsItem", "url"), {"https://x.example/a", "http://x"}, {"ftp://x", "https://", "https://a b"}},
      {"env name", SchemaChecks::section("defsEnvMap").keyPattern, {"PATH", "_X1", "my_var"}, {"1X", "MY-VAR", "my.var"}},
      {"server name",
       SchemaChecks::section("defsMcpServers").keyPattern,
       {"github", "my_server", std::string(64, 'a')},
       {"a.b", "a b", std::string(65, 'a'), ""}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.pattern.empty()) << c.name;
    for (const auto& value : c.accepted) EXPECT_TRUE(SchemaCheckContext::matches(c.pattern, value)) << c.name << ": " << value;
    for (const auto& value : c.refused) EXPECT_FALSE(SchemaCheckContext::matches(c.pattern, value)) << c.name << ": " << value;
  }
}

// Each pattern fed a long value shaped to make a backtracking engine retry: the matcher's limits
// end the search and the value counts as not matching.
TEST(SchemaPatterns, ValuesBuiltToBacktrackReturn) {
  const std::size_t size = 1024 * 1024;
  std::vector<std::string> values;
  values.push_back(std::string(size, 'a') + "!");
  std::string labels;
  while (labels.size() < size) labels += "a-a.";
  values.push_back(labels + "-");
  std::string slashes;
  while (slashes.size() < size) slashes += "/a";
  values.push_back(slashes + "//");
  std::string colons;
  while (colons.size() < size) colons += "0:";
  values.push_back(colons + "/");
  const auto started = std::chrono::steady_clock::now();
  for (const auto& pattern : allPatterns())
    for (const auto& value : values) (void)SchemaCheckContext::matches(pattern, value);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Not a speed target: a bound far above what the limits allow, so a missing limit shows.
  EXPECT_LT(elapsed, std::chrono::seconds(120));
}

TEST(SchemaPatterns, AValueThatRunsOutOfTimeDoesNotMatch) {
  // Nested repetition backtracks exponentially on a near miss.
  const std::string pattern = "^(a+)+$";
  EXPECT_TRUE(SchemaCheckContext::matches(pattern, "aaaa"));
  const std::string nearMiss = std::string(64, 'a') + "b";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SchemaCheckContext::matches(pattern, nearMiss));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  SchemaCheckContext context(ConfigKind::global);
  context.string(ConfigNode::string(nearMiss, {"f.yaml", 1, 1}), KeyPath::keys({"x"}), pattern);
  ASSERT_EQ(context.diagnostics().size(), 1u);
  EXPECT_EQ(context.diagnostics()[0].problem, "\"" + nearMiss + "\" does not match the pattern " + pattern);
}

}  // namespace
}  // namespace nimbar::config
