#include <gtest/gtest.h>

#include "config/model/built_in_lists.h"
#include "config/model/not_applicable.h"
#include "config/model/security_profile.h"
#include "config/model/testing/tree_literal.h"

namespace nimbar::config {
namespace {

TEST(SecurityProfile, ReadsOnlyExactRawTexts) {
  EXPECT_EQ(enumFrom<SecurityProfile>("open-network"), SecurityProfile::openNetwork);
  for (const auto text : {"openNetwork", "Open-network", "open_network", "Strict", ""})
    EXPECT_EQ(enumFrom<SecurityProfile>(text), std::nullopt) << text;
  EXPECT_EQ(kBuiltInDefaultProfile, SecurityProfile::strict);
}

TEST(SecurityProfile, ExpandsIntoItsDimensions) {
  const auto texts = [](SecurityProfile p) {
    std::vector<std::string> out;
    for (const auto& [path, text] : expansion(p)) out.push_back(path.description() + "=" + text);
    return out;
  };
  EXPECT_EQ(texts(SecurityProfile::strict),
            (std::vector<std::string>{"run.filesystem.mode=isolated", "run.network.mode=allowlist", "run.guest.user=agent",
                                      "run.changes.apply=manual"}));
  EXPECT_EQ(texts(SecurityProfile::openNetwork),
            (std::vector<std::string>{"run.filesystem.mode=isolated", "run.network.mode=open", "run.guest.user=agent",
                                      "run.changes.apply=manual"}));
  EXPECT_EQ(texts(SecurityProfile::direct),
            (std::vector<std::string>{"run.filesystem.mode=direct", "run.network.mode=open", "run.guest.user=agent"}));
  EXPECT_EQ(texts(SecurityProfile::fullAccess),
            (std::vector<std::string>{"run.filesystem.mode=direct", "run.network.mode=open", "run.guest.user=root"}));
  const auto all = enumCases<SecurityProfile>();
  for (const auto a : all)
    for (const auto b : all) EXPECT_EQ(dimensions(a) == dimensions(b), a == b);
  EXPECT_EQ(*dimensions(SecurityProfile::direct).changeHandling.notApplicableReason(), "direct writes");
}

TEST(SecurityProfile, MatchesTheFirstAgreeingProfile) {
  using F = FilesystemMode;
  using N = NetworkMode;
  using A = ChangeApplyMode;
  const struct {
    F fs;
    N net;
    const char* user;
    std::optional<A> apply;
    std::optional<SecurityProfile> expected;
  } cases[] = {
      {F::isolated, N::allowlist, "agent", A::manual, SecurityProfile::strict},
      {F::isolated, N::allowlist, "agent", A::automatic, std::nullopt},
      {F::isolated, N::allowlist, "agent", std::nullopt, std::nullopt},
      {F::isolated, N::open, "agent", A::manual, SecurityProfile::openNetwork},
      {F::direct, N::open, "agent", A::automatic, SecurityProfile::direct},
      {F::direct, N::open, "agent", std::nullopt, SecurityProfile::direct},
      {F::direct, N::open, "root", std::nullopt, SecurityProfile::fullAccess},
      {F::isolated, N::blocked, "agent", A::manual, std::nullopt},
      {F::isolated, N::agentMcp, "agent", A::manual, std::nullopt},
      {F::isolated, N::allowlist, "root", A::manual, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(matchingProfile(c.fs, c.net, c.user, c.apply), c.expected) << c.user;
}

TEST(NotApplicableRules, MarksOnlyTheExactKeyUnderItsControllingText) {
  const auto quic = KeyPath::parse("run.network.quic");
  const auto tls = KeyPath::parse("run.network.tlsPassthrough");
  const auto apply = KeyPath::parse("run.changes.apply");
  const auto tree = [](const char* netMode, const char* fsMode) {
    return testing::treeFromJSON(std::string(R"({"run": {"network": {"mode": )") + netMode + R"(}, "filesystem": {"mode": )" +
                                 fsMode + "}}}");
  };
  const struct {
    const char* netMode;
    const char* fsMode;
    KeyPath key;
    std::optional<std::string> reason;
  } cases[] = {
      {R"("blocked")", R"("isolated")", quic, "blocked mode"},
      {R"("blocked")", R"("isolated")", tls, "blocked mode"},
      {R"("allowlist")", R"("isolated")", quic, "allowlist mode"},
      {R"("allowlist")", R"("isolated")", tls, std::nullopt},
      {R"("agent-mcp")", R"("isolated")", tls, "agent-mcp mode"},
      {R"("open")", R"("isolated")", quic, std::nullopt},
      {R"("open")", R"("isolated")", tls, std::nullopt},
      {R"("open")", R"("direct")", apply, "direct writes"},
      {R"("open")", R"("isolated")", apply, std::nullopt},
      {R"("Blocked")", R"("isolated")", quic, std::nullopt},
      {"1", "true", quic, std::nullopt},
      {R"({"x": 1})", "null", apply, std::nullopt},
      {R"("blocked")", R"("direct")", KeyPath::parse("run.network.mode"), std::nullopt},
      {R"("blocked")", R"("direct")", KeyPath::parse("run.network"), std::nullopt},
      {R"("blocked")", R"("direct")", KeyPath::parse("run.changes"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto mark = NotApplicableRules::mark(c.key, tree(c.netMode, c.fsMode));
    ASSERT_EQ(mark.has_value(), c.reason.has_value()) << c.netMode << " " << c.key.description();
    if (!mark) continue;
    EXPECT_EQ(mark->reason, *c.reason);
    EXPECT_EQ(mark->because, c.key == apply ? KeyPath::parse("run.filesystem.mode") : KeyPath::parse("run.network.mode"));
  }
  EXPECT_EQ(NotApplicableRules::mark(quic, tree(R"("blocked")", "null"))->display(), "not applicable: blocked mode");
  EXPECT_FALSE(NotApplicableRules::mark(quic, testing::treeFromJSON("{}")));
}

TEST(BuiltInLists, HoldTheirEntriesInOrder) {
  std::vector<std::string> patterns;
  for (const auto& e : BuiltInLists::excludes()) {
    patterns.push_back(e.pattern);
    EXPECT_TRUE(e.unremovable);
  }
  EXPECT_EQ(patterns, (std::vector<std::string>{".env", ".env.*", "*.pem", "*.key", "*.p12", "*.pfx", "*.jks", "*.keystore",
                                                "id_rsa*", "id_ecdsa*", "id_ed25519*", ".netrc", ".git-credentials", ".npmrc",
                                                ".pypirc", ".yarnrc.yml"}));
  EXPECT_EQ(BuiltInLists::excludes()[1].exceptions, (std::vector<std::string>{".env.example", ".env.sample", ".env.template"}));
  EXPECT_TRUE(BuiltInLists::excludes()[14].onlyWithAuthToken);
  EXPECT_FALSE(BuiltInLists::excludes()[12].onlyWithAuthToken);

  const auto& protectedDefaults = BuiltInLists::protectedDefaults();
  ASSERT_EQ(protectedDefaults.size(), 51u);
  std::vector<std::string> directOnly;
  for (std::size_t i = 0; i < protectedDefaults.size(); ++i) {
    if (protectedDefaults[i].directMountOnly) {
      directOnly.push_back(protectedDefaults[i].pattern);
      EXPECT_EQ(protectedDefaults[i].group, ProtectedPattern::Group::gitAndCI);
    }
    if (i > 0) {
      EXPECT_LE(protectedDefaults[i - 1].group, protectedDefaults[i].group);  // groups never interleave
    }
  }
  EXPECT_EQ(directOnly, (std::vector<std::string>{".git/hooks/**", ".git/config"}));
  EXPECT_EQ(enumText(ProtectedPattern::Group::gitAndCI), "git and CI");
  EXPECT_EQ(enumFrom<ProtectedCondition>("symlink"), ProtectedCondition::symlink);
  EXPECT_EQ(BuiltInLists::protectedConditions().back(), ProtectedCondition::hiddenCharacters);
  EXPECT_EQ(BuiltInLists::vmLocal().size(), 8u);
  EXPECT_EQ(BuiltInLists::vmLocal()[1], ".venv");
  EXPECT_EQ(BuiltInLists::vmLocal()[2], "venv");
  EXPECT_EQ(BuiltInLists::blockedCountries(), (std::vector<std::string>{"KP"}));
}

}  // namespace
}  // namespace nimbar::config
