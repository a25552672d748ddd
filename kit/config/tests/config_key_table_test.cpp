#include "kit/config/config_key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kit/config/config_agent.h"
#include "kit/config/config_base_image.h"
#include "kit/config/config_global.h"
#include "kit/config/config_project.h"
#include "kit/vocab/project_setting_limits.h"

namespace nimbar::test {
namespace {

using L = ConfigKeyInfo::Level;
using C = ConfigKeyInfo::KeyClass;

// ---------------------------------------------------------------------------------------------
// The key paths that a settings record's field tables name, walked independently of the key
// tables: a field is one key; a section (a record) also names its members' keys below it, and an
// open map of records names its value record's keys below "<key>.*.". A list is one key whatever
// its elements hold, and so is a map of plain values.

template <class T> struct Unwrapped { using type = T; };
template <class T> struct Unwrapped<std::optional<T>> { using type = T; };

template <class T>
void collectKeys(const std::string& prefix, std::set<std::string>& out);

template <class M>
void collectKey(const std::string& path, std::set<std::string>& out) {
  using V = typename Unwrapped<M>::type;
  out.insert(path);
  if constexpr (codec::Record<V>) {
    collectKeys<V>(path + ".", out);
  } else if constexpr (codec::IsStringMap<V>::value) {
    if constexpr (codec::Record<typename V::mapped_type>) collectKeys<typename V::mapped_type>(path + ".*.", out);
  }
}

template <class T>
void collectKeys(const std::string& prefix, std::set<std::string>& out) {
  std::apply([&](const auto&... f) { (collectKey<typename std::decay_t<decltype(f)>::Member>(prefix + std::string(f.name), out), ...); },
             codec::kRecordTable<T>.fields);
}

template <class T>
std::set<std::string> recordKeys() {
  std::set<std::string> out;
  collectKeys<T>("", out);
  return out;
}

std::set<std::string> tableKeys(ConfigKind kind) {
  std::set<std::string> out;
  for (const auto& row : ConfigKeyTable::keys(kind)) out.insert(row.path);
  return out;
}

std::vector<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

const ConfigKeyInfo* find(const std::vector<ConfigKeyInfo>& table, std::string_view path) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.path == path; });
  return it == table.end() ? nullptr : &*it;
}

struct KindCase {
  ConfigKind kind;
  std::size_t rows;                     // the sizes the tables are known by
  std::set<std::string> (*fields)();    // the record of that file kind
};

const KindCase kKinds[] = {
    {ConfigKind::project, 157, recordKeys<ConfigProject>},
    {ConfigKind::global, 106, recordKeys<ConfigGlobal>},
    {ConfigKind::agent, 66, recordKeys<ConfigAgent>},
    {ConfigKind::baseImage, 15, recordKeys<ConfigBaseImage>},
};

TEST(ConfigKeyTable, TablesHaveTheirSizesAndStrictByteOrder) {
  for (const auto& k : kKinds) {
    const auto& table = ConfigKeyTable::keys(k.kind);
    ASSERT_EQ(table.size(), k.rows) << enumText(k.kind);
    for (std::size_t i = 1; i < table.size(); ++i)
      EXPECT_LT(table[i - 1].path, table[i].path) << enumText(k.kind) << " row " << i + 1;  // byte order
    for (const auto& row : table) {
      // Levels are stored in the order G, A, P, R, each once.
      EXPECT_TRUE(std::is_sorted(row.levels.begin(), row.levels.end()) &&
                  std::adjacent_find(row.levels.begin(), row.levels.end()) == row.levels.end())
          << row.path;
      EXPECT_TRUE(!row.hint || !row.hint->empty()) << row.path;
    }
  }
  EXPECT_EQ(&ConfigKeyTable::keys(ConfigKind::project), &ConfigKeyTable::project());
  EXPECT_EQ(&ConfigKeyTable::keys(ConfigKind::global), &ConfigKeyTable::global());
  EXPECT_EQ(&ConfigKeyTable::keys(ConfigKind::agent), &ConfigKeyTable::agent());
  EXPECT_EQ(&ConfigKeyTable::keys(ConfigKind::baseImage), &ConfigKeyTable::baseImage());
}

// Every row names a field of its file's record, and every field (sections, and the members of
// open maps under "*") has a row: the table and the records describe one schema. No row or field
// stands outside the other today; an exception would be listed here with its reason.
TEST(ConfigKeyTable, RowsAndRecordFieldsNameTheSameKeys) {
  for (const auto& k : kKinds) {
    const auto rows = tableKeys(k.kind);
    const auto fields = k.fields();
    EXPECT_EQ(minus(rows, fields), std::vector<std::string>{}) << enumText(k.kind) << ": rows without a field";
    EXPECT_EQ(minus(fields, rows), std::vector<std::string>{}) << enumText(k.kind) << ": fields without a row";
  }
}

// A built-in default is a value of its key: written at its path into an empty file, it reads into
// the record and writes back unchanged (a misspelt member, an unknown enum text or a number given
// as text would not).
TEST(ConfigKeyTable, DefaultsReadBackAsTheirFields) {
  const auto check = [](const auto type, ConfigKind kind) {
    using Record = typename decltype(type)::type;
    for (const auto& row : ConfigKeyTable::keys(kind)) {
      if (!row.defaultValue) continue;
      std::vector<std::string> segments;
      for (std::size_t start = 0; start <= row.path.size();) {
        const auto dot = std::min(row.path.find('.', start), row.path.size());
        const auto segment = row.path.substr(start, dot - start);
        segments.push_back(segment == "*" ? "member" : segment);  // one member of an open map
        start = dot + 1;
      }
      codec::Json doc = toJSON(*row.defaultValue);
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) doc = codec::Json::object({{*it, std::move(doc)}});
      try {
        codec::Json back = toJSON(fromJSON<Record>(doc));
        for (const auto& segment : segments) {
          ASSERT_TRUE(back.is_object() && back.contains(segment)) << row.path << " lost at " << segment;
          back = codec::Json(back[segment]);
        }
        EXPECT_EQ(fromJSON<JSONValue>(back), *row.defaultValue) << row.path;
      } catch (const codec::DecodeError& e) {
        ADD_FAILURE() << row.path << ": " << e.what();
      }
    }
  };
  check(std::type_identity<ConfigProject>{}, ConfigKind::project);
  check(std::type_identity<ConfigGlobal>{}, ConfigKind::global);
  check(std::type_identity<ConfigAgent>{}, ConfigKind::agent);
  check(std::type_identity<ConfigBaseImage>{}, ConfigKind::baseImage);
}

// The context marks' defaults pass the checks a saved value must pass: each within its range, and
// the act mark above the warn mark.
TEST(ConfigKeyTable, ContextMarkDefaultsPassTheirOwnChecks) {
  const auto mark = [](std::string_view path) {
    const auto* row = find(ConfigKeyTable::project(), path);
    return row && row->defaultValue && row->defaultValue->numberValue() ? static_cast<std::int64_t>(*row->defaultValue->numberValue()) : -1;
  };
  const auto warnAt = mark("run.context.warnAt");
  const auto actAt = mark("run.context.actAt");
  EXPECT_TRUE(ProjectSettingLimits::contextWarnAtRange.contains(warnAt)) << warnAt;
  EXPECT_TRUE(ProjectSettingLimits::contextActAtRange.contains(actAt)) << actAt;
  EXPECT_GT(actAt, warnAt);
}

bool under(std::string_view path, std::string_view section) {
  return path == section || (path.starts_with(section) && path.size() > section.size() && path[section.size()] == '.');
}

// The run block: 60 rows that stand alike in the project table (as listed and under `agents.*.`),
// the global table and the agent table, all of class run.
TEST(ConfigKeyTable, RunBlockStandsAlikeInEveryTable) {
  const auto block = [](const std::vector<ConfigKeyInfo>& table, std::string_view prefix) {
    std::vector<ConfigKeyInfo> rows;
    for (const auto& row : table)
      if (under(row.path, std::string(prefix) + "run")) {
        rows.push_back(row);
        rows.back().path.erase(0, prefix.size());
      }
    return rows;
  };
  const auto run = block(ConfigKeyTable::project(), "");
  ASSERT_EQ(run.size(), 60u);
  EXPECT_EQ(run.front().path, "run");
  EXPECT_EQ(run.back().path, "run.vm.profile");
  EXPECT_EQ(block(ConfigKeyTable::project(), "agents.*."), run);
  EXPECT_EQ(block(ConfigKeyTable::global(), ""), run);
  EXPECT_EQ(block(ConfigKeyTable::agent(), ""), run);
}

// Class run on the run section, image on the project's image section and on the base image's
// description of the image, absent on every other row.
TEST(ConfigKeyTable, ClassFollowsTheSection) {
  const auto expected = [](ConfigKind kind, std::string_view path) -> std::optional<C> {
    if (under(path, "run") || under(path, "agents.*.run")) return C::run;
    if (kind == ConfigKind::project && under(path, "image")) return C::image;
    if (kind == ConfigKind::baseImage && path != "kind" && path != "schema" && path != "name") return C::image;
    return std::nullopt;
  };
  for (const auto& k : kKinds)
    for (const auto& row : ConfigKeyTable::keys(k.kind)) EXPECT_EQ(row.keyClass, expected(k.kind, row.path)) << row.path;
}

TEST(ConfigKeyTable, SharedPathsAgreeAcrossTables) {
  const auto& project = ConfigKeyTable::project();
  std::size_t shared = 0;
  for (const auto& row : ConfigKeyTable::global()) {
    if (const auto* other = find(project, row.path)) {
      EXPECT_EQ(*other, row) << row.path;
      ++shared;
    }
  }
  EXPECT_EQ(shared, 72u);
  for (const auto* path : {"kind", "schema"}) {
    EXPECT_EQ(*find(ConfigKeyTable::agent(), path), *find(project, path)) << path;
    EXPECT_EQ(*find(ConfigKeyTable::baseImage(), path), *find(project, path)) << path;
  }
  // The base image's provisioning rows match the project's image section in class and levels.
  for (const auto* path : {"env", "files", "packages", "packages.apt", "packages.brew", "runtimes", "steps", "tools", "users"}) {
    const auto* base = find(ConfigKeyTable::baseImage(), path);
    const auto* image = find(project, std::string("image.") + path);
    ASSERT_TRUE(base && image) << path;
    EXPECT_EQ(base->keyClass, image->keyClass) << path;
    EXPECT_EQ(base->levels, image->levels) << path;
  }
}

TEST(ConfigKeyInfo, EqualityAndHashCoverEveryMember) {
  const ConfigKeyInfo base{"run.x", C::run, {L::agent, L::project}, JSONValue(1), "hint"};
  auto variants = std::vector<ConfigKeyInfo>(6, base);
  variants[1].path = "run.y";
  variants[2].keyClass = std::nullopt;
  variants[3].levels = {L::project, L::agent};
  variants[4].defaultValue = JSONValue(nullptr);
  variants[5].hint = std::nullopt;
  for (std::size_t i = 1; i < variants.size(); ++i) {
    EXPECT_NE(variants[i], base) << i;
    EXPECT_NE(variants[i].hash(), base.hash()) << i;
  }
  auto noDefault = base;
  noDefault.defaultValue = std::nullopt;
  EXPECT_NE(noDefault, variants[4]);  // absent differs from JSON null
  auto negativeZero = base;
  negativeZero.defaultValue = JSONValue(-0.0);
  auto zero = base;
  zero.defaultValue = JSONValue(0);
  EXPECT_EQ(negativeZero, zero);
  EXPECT_EQ(negativeZero.hash(), zero.hash());
  EXPECT_EQ(enumFrom<L>("G"), L::global);
  EXPECT_EQ(enumFrom<L>("g"), std::nullopt);
  EXPECT_EQ(enumFrom<L>("Global"), std::nullopt);
  EXPECT_EQ(enumCases<L>(), (std::array{L::global, L::agent, L::project, L::run}));
  EXPECT_EQ(enumFrom<C>("image"), C::image);
  EXPECT_EQ(enumFrom<C>("Run"), std::nullopt);
}

}  // namespace
}  // namespace nimbar::test
