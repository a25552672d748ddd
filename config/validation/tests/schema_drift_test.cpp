// Drift guards: the schema's fixed choices are the raw texts of the kit enumerations they mirror,
// and the levels its rows name are those of the same keys in kit's key tables, which the fold uses.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/validation/schema_checks.h"
#include "kit/config/config_auto.h"
#include "kit/config/config_enums.h"
#include "kit/config/config_global.h"
#include "kit/config/config_image.h"
#include "kit/config/config_key_table.h"
#include "kit/config/config_rule.h"
#include "kit/config/config_run.h"
#include "kit/config/config_security_profile.h"

namespace nimbar::config {
namespace {

template <class E>
std::vector<std::string> rawTexts() {
  std::vector<std::string> out;
  for (const auto value : enumCases<E>()) out.emplace_back(enumText(value));
  return out;
}

TEST(SchemaDrift, EveryChoiceListIsTheRawTextsOfItsEnumeration) {
  const std::map<std::pair<std::string, std::string>, std::vector<std::string>> mirrors = {
      {{"globalAdvanced", "logLevel"}, rawTexts<ConfigGlobal::Advanced::LogLevel>()},
      {{"globalApp", "terminalApp"}, rawTexts<ConfigGlobal::App::TerminalApp>()},
      {{"baseImage", "os"}, rawTexts<ConfigGuestOS>()},
      {{"defsImage", "os"}, rawTexts<ConfigGuestOS>()},
      {{"defsImage", "arch"}, rawTexts<ConfigImage::Arch>()},
      {{"defsImage", "distro"}, rawTexts<ConfigImage::Distro>()},
      {{"defsImageBuildNetwork", "mode"}, rawTexts<ConfigNetworkMode>()},
      {{"defsRun", "profile"}, rawTexts<ConfigSecurityProfile>()},
      {{"defsRunChanges", "apply"}, rawTexts<ConfigChangeApply>()},
      {{"defsRunChanges", "review"}, rawTexts<ConfigChangeReview>()},
      {{"defsRunContext", "atAct"}, rawTexts<ConfigRun::Context::AtAct>()},
      {{"defsRunNetwork", "mode"}, rawTexts<ConfigNetworkMode>()},
      {{"defsRunFilesystem", "mode"}, rawTexts<ConfigFilesystemMode>()},
      {{"rule", "protocol"}, rawTexts<ConfigRule::ProtocolValue>()},
      {{"defsMcpServersEntry", "way"}, rawTexts<ConfigMcpWay>()},
      {{"defsAuto", "context"}, rawTexts<ConfigAutoLevel>()},
      {{"defsAuto", "memory"}, rawTexts<ConfigAutoLevel>()},
      {{"defsAuto", "model"}, rawTexts<ConfigAutoLevel>()},
      {{"defsAuto", "provider"}, rawTexts<ConfigAuto::Provider>()},
  };
  for (const auto& [where, texts] : mirrors) {
    const auto* row = SchemaChecks::section(where.first).row(where.second);
    ASSERT_NE(row, nullptr) << where.first << "." << where.second;
    EXPECT_EQ(row->rule.choices, texts) << where.first << "." << where.second;
  }
  // No choice list of the schema goes unguarded.
  std::size_t choiceRows = 0;
  for (const auto* spec : SchemaChecks::allSections())
    for (const auto& row : spec->rows) choiceRows += row.rule.kind == ValueRule::Kind::oneOf ? 1 : 0;
  EXPECT_EQ(choiceRows, mirrors.size());
}

std::string letters(const std::vector<SchemaLevel>& levels) {
  std::string out;
  for (const auto level : levels) out += enumText(level);
  return out;
}

// Rows of the key tables whose levels differ from the schema's, as "path: schema vs table". A
// schema row without levels is allowed everywhere, which the tables write as no letters or all
// four. Keys the tables do not list are not compared.
TEST(SchemaDrift, LevelsAgreeWithTheKeyTables) {
  std::map<std::string, std::set<std::string>> tableLevels;
  for (const auto kind : enumCases<ConfigKind>())
    for (const auto& info : ConfigKeyTable::keys(kind)) tableLevels[info.path].insert(letters(info.levels));

  std::vector<std::string> differences;
  std::size_t compared = 0;
  for (const auto* spec : SchemaChecks::allSections()) {
    if (spec->path.starts_with("rule")) continue;  // rules sit inside lists the tables do not open
    for (const auto& row : spec->rows) {
      const auto path = spec->path.empty() ? row.key : spec->path + "." + row.key;
      // The tables repeat the run block under a Project file's agents and the image packages at
      // the top of a BaseImage file.
      std::vector<std::string> places = {path};
      if (path.starts_with("run.")) places.push_back("agents.*." + path);
      if (path.starts_with("image.packages.")) places.push_back(path.substr(std::string("image.").size()));
      for (const auto& place : places) {
        const auto found = tableLevels.find(place);
        if (found == tableLevels.end()) continue;
        ++compared;
        const auto schema = letters(row.levels);
        for (const auto& table : found->second) {
          const bool agree = schema.empty() ? (table.empty() || table == "GAPR") : table == schema;
          if (!agree) differences.push_back(place + ": " + (schema.empty() ? "any" : schema) + " vs " + table);
        }
      }
    }
  }
  EXPECT_GE(compared, 150u);
  // Each difference is listed in the closing note; neither side is changed silently.
  const std::vector<std::string> known = {};
  EXPECT_EQ(differences, known);
}

}  // namespace
}  // namespace nimbar::config
