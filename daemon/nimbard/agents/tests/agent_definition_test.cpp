#include "daemon/nimbard/agents/agent_definition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;

const std::string install = R"("install":{"script":"i ${version}","version":"1.2.3","verify":"v"})";
const std::string head = R"("id":"a","name":"A","command":"a",)" + install;

// A definition with the given extra top-level members.
std::string withTop(const std::string& extra) { return "{" + head + (extra.empty() ? "" : "," + extra) + "}"; }
std::string withLaunch(const std::string& members) { return withTop(R"("launch":{)" + members + "}"); }
std::string withCredentials(const std::string& block) { return withTop(R"("credentials":)" + block); }

// A valid choice with one member replaced or added.
std::string choice(const std::string& extra = "", const std::string& id = "key") {
  std::string c = R"({"id":")" + id + R"(","title":"Key","env":"API_KEY","header":"x-api-key","format":"{secret}","setup":"paste")";
  return c + (extra.empty() ? "" : "," + extra) + "}";
}
std::string slotWith(const std::string& choices, const std::string& slot = "anthropic") {
  return R"({"slot":")" + slot + R"(","hosts":["api.example.com"],"choices":[)" + choices + "]}";
}

std::string faultOf(const std::string& json) {
  try {
    (void)AgentDefinition::decode(json);
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::internal) << json;
    const std::string lead = "The agent definition is not valid: ";
    EXPECT_EQ(e.message().substr(0, lead.size()), lead);
    EXPECT_EQ(e.message().back(), '.');
    return e.message().substr(lead.size(), e.message().size() - lead.size() - 1);
  }
  return "(decoded)";
}

struct Case {
  std::string json;
  std::string reason;
};

void expectFaults(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(faultOf(c.json), c.reason) << c.json;
}

TEST(AgentDefinitionDecode, TopLevelFaultsInOrder) {
  expectFaults({
      {"", "it is not JSON"},
      {"5", "it is not JSON"},
      {"\"text\"", "it is not JSON"},
      {"{", "it is not JSON"},
      {"[]", "it is not a JSON object"},
      {R"({"zeta":1,"alpha":2})", "the key \"alpha\" is not known"},
      {R"({"id":"a","id":"b"})", "it is not JSON"},
      {withTop(R"("launch":{"argv":["x"],"argv":["y"]})"), "it is not JSON"},
      {R"({"id":"a"})", "\"install\" is missing or not an object"},
      {R"({"install":[]})", "\"install\" is missing or not an object"},
      {R"({"install":{"script":"s","version":"v","verify":"v","extra":1}})", "the key \"install.extra\" is not known"},
      {R"({"install":{"version":"v","verify":"v"},"id":"a"})", "\"install.script\" is missing, empty or not a string"},
      {R"({"install":{"script":"s","version":" \t\n","verify":"v"}})", "\"install.version\" is missing, empty or not a string"},
      {R"({"install":{"script":"s","version":"v","verify":5}})", "\"install.verify\" is missing, empty or not a string"},
      {"{" + install + R"(,"id":"\u3000 ","name":"n","command":"c"})", "\"id\" is missing, empty or not a string"},
      {"{" + install + R"(,"id":"a","command":"c"})", "\"name\" is missing, empty or not a string"},
      {"{" + install + R"(,"id":"a","name":"n","command":null})", "\"command\" is missing, empty or not a string"},
      {withTop(R"("persist":null)"), "\"persist\" is missing or not an array"},
      {withTop(R"("persist":["~/a",1])"), "\"persist\" holds a value that is not a string"},
      {withTop(R"("persist":["a"])"), "the \"persist\" entry \"a\" does not start with ~/"},
      {withTop(R"("rules":"x")"), "\"rules\" is missing or not an array"},
      {withTop(R"("decoder":"")"), "\"decoder\" must be 1 to 64 lowercase letters, digits and hyphens, starting with a letter"},
      {withTop(R"("decoder":"1a")"), "\"decoder\" must be 1 to 64 lowercase letters, digits and hyphens, starting with a letter"},
      {withTop(R"("decoder":"-a")"), "\"decoder\" must be 1 to 64 lowercase letters, digits and hyphens, starting with a letter"},
      {withTop(R"("decoder":"aB")"), "\"decoder\" must be 1 to 64 lowercase letters, digits and hyphens, starting with a letter"},
      {withTop(R"("decoder":null)"), "\"decoder\" must be 1 to 64 lowercase letters, digits and hyphens, starting with a letter"},
      {withTop(R"("decoder":")" + std::string(65, 'a') + "\""),
       "\"decoder\" must be 1 to 64 lowercase letters, digits and hyphens, starting with a letter"},
      // An earlier section's fault wins over a later one's.
      {withTop(R"("launch":5,"decoder":"")"), "\"launch\" is not an object"},
  });
}

TEST(AgentDefinitionDecode, PersistRefusalUsesTheEntryRules) {
  // The reason comes from the shared persist rules; whatever it says, it names the entry.
  const auto reason = faultOf(withTop(R"("persist":["~/../x"])"));
  EXPECT_NE(reason.find("\"~/../x\""), std::string::npos) << reason;
  EXPECT_NE(faultOf(withTop(R"("persist":["~/1","~/2","~/3","~/4","~/5","~/6","~/7","~/8","~/9"])")).find("\"persist\" "),
            std::string::npos);
}

TEST(AgentDefinitionDecode, AcceptedTopLevelValues) {
  const auto d = AgentDefinition::decode(
      "{" + install + R"(,"id":" a ","name":"A","command":"a","color":1,"hooks":null,"serverTools":[1,2],)" +
      R"("persist":["~/.a/sessions"],"rules":["anthropic-messages","none","anthropic-messages"],"decoder":"x"})");
  EXPECT_EQ(d.id, " a ");
  EXPECT_EQ(d.persist, std::vector<std::string>{"~/.a/sessions"});
  EXPECT_EQ(d.rules, (std::vector<std::string>{"anthropic-messages", "none", "anthropic-messages"}));
  EXPECT_EQ(d.decoder, "x");
  EXPECT_EQ(d.launchArgv(), std::vector<std::string>{"a"});
  EXPECT_EQ(d.modelOptions(), AgentModelOptions::none());
  EXPECT_TRUE(d.credentials.empty());
  EXPECT_FALSE(d.launch.has_value());
  EXPECT_EQ(AgentDefinition::decode(withTop(R"("decoder":")" + std::string(64, 'a') + "\"")).decoder, std::string(64, 'a'));
  EXPECT_EQ(AgentDefinition::decode(withTop(R"("persist":[])")).persist, std::vector<std::string>{});
}

TEST(AgentDefinitionInstall, PinningAndResolvedScript) {
  struct Pin {
    std::string version;
    bool pinned;
  };
  for (const auto& [version, pinned] : std::vector<Pin>{{"1.2.3", true},
                                                         {"10.0.0-beta.1", true},
                                                         {"2.0.1+build.7", true},
                                                         {"1.2", false},
                                                         {"v1.2.3", false},
                                                         {"1.2.3 ", false},
                                                         {"1.2.3-", false},
                                                         {"1.2.3_x", false},
                                                         {"latest", false},
                                                         {"<pinned>", false}}) {
    EXPECT_EQ((AgentDefinition::Install{"s ${version}", version, "v"}.isPinned()), pinned) << version;
  }
  const auto failure = [](const AgentDefinition::Install& i) {
    try {
      (void)i.resolvedScript();
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.code(), NimbarError::Code::imageBuildFailed);
      return e.message();
    }
    return std::string("(resolved)");
  };
  EXPECT_EQ(failure({"x ${version}", "1.2", "v"}),
            "The agent's version is not pinned (\"1.2\"), so its base image cannot be built.");
  EXPECT_EQ(failure({"x", "1.2.3", "v"}),
            "The agent's install script does not take the version, so the pinned version would not be used.");
  EXPECT_EQ((AgentDefinition::Install{"a${version}b${version}", "1.2.3", "v"}.resolvedScript()), "a1.2.3b1.2.3");
  // Decoding leaves an unpinned version to the build.
  EXPECT_EQ(AgentDefinition::decode(R"({"install":{"script":"s","version":"<pinned>","verify":"v"},"id":"a","name":"A","command":"a"})")
                .install.version,
            "<pinned>");
}

TEST(AgentDefinitionLaunch, Faults) {
  const std::string model = R"("argv":["x"],"modelArgs":["--model","{model}"])";
  expectFaults({
      {withTop(R"("launch":null)"), "\"launch\" is not an object"},
      {withTop(R"("launch":[])"), "\"launch\" is not an object"},
      {withLaunch(""), "\"launch.argv\" is missing or not an array"},
      {withLaunch(R"("zz":1,"bb":2)"), "the key \"launch.bb\" is not known"},
      {withLaunch(R"("argv":[" "])"), "\"launch.argv\" is missing, empty or holds an empty string"},
      {withLaunch(R"("argv":["x",""])"), "\"launch.argv\" is missing, empty or holds an empty string"},
      {withLaunch(R"("argv":[])"), "\"launch.argv\" is missing, empty or holds an empty string"},
      {withLaunch(R"("argv":["x"],"rootEnv":[])"), "\"launch.rootEnv\" is not an object"},
      {withLaunch(R"("argv":["x"],"rootEnv":{"A":"1","B":2})"), "\"launch.rootEnv.B\" is not a string"},
      {withLaunch(R"("argv":["x"],"resumeArgs":["{session}{session}"])"), "\"launch.resumeArgs\" must hold \"{session}\" exactly once"},
      {withLaunch(R"("argv":["x"],"resumeArgs":["-r"])"), "\"launch.resumeArgs\" must hold \"{session}\" exactly once"},
      {withLaunch(R"("argv":["x"],"continueArgs":[])"), "\"launch.continueArgs\" is empty or holds an empty string"},
      {withLaunch(R"("argv":["x"],"modelArgs":["--model={model}"])"),
       "\"launch.modelArgs\" must hold \"{model}\" exactly once, as a whole element, and no empty string"},
      {withLaunch(R"("argv":["x"],"modelArgs":["{model}",""])"),
       "\"launch.modelArgs\" must hold \"{model}\" exactly once, as a whole element, and no empty string"},
      {withLaunch(R"("argv":["x"],"models":["a"])"), "\"launch.models\" needs \"launch.modelArgs\""},
      // An invalid model name is reported before the missing template.
      {withLaunch(R"("argv":["x"],"models":["a b"])"), "\"launch.models\" holds \"a b\", which is not a valid model name"},
      {withLaunch(R"("argv":["x"],"effortArgs":["-c","Key={effort}"],"effortLevels":["low"])"),
       "\"launch.effortArgs\" must hold \"{effort}\" exactly once, as a whole element or as the value of one \"<key>={effort}\" element, and no empty string"},
      {withLaunch(R"("argv":["x"],"effortArgs":["{effort}"])"), "\"launch.effortArgs\" and a non-empty \"launch.effortLevels\" go together"},
      {withLaunch(R"("argv":["x"],"effortLevels":["low"])"), "\"launch.effortArgs\" and a non-empty \"launch.effortLevels\" go together"},
      {withLaunch(R"("argv":["x"],"effortArgs":["{effort}"],"effortLevels":["-low"])"),
       "\"launch.effortLevels\" holds \"-low\", which is not a valid level"},
      {withLaunch(R"("argv":["x"],"modelList":"claude-code-initialize")"), "\"launch.modelList\" needs \"launch.modelArgs\""},
      {withLaunch(model + R"(,"modelList":null)"), "\"launch.modelList\" must be \"claude-code-initialize\""},
      {withLaunch(R"("argv":["x"],"sessionLayout":"Claude-Projects")"),
       "\"launch.sessionLayout\" must be one of \"claude-projects\", \"codex-rollouts\""},
      {withLaunch(R"("argv":["x"],"promptArgs":["{prompt}"])"),
       "\"launch.promptArgs\" must end with \"--\" and \"{prompt}\", hold \"{prompt}\" exactly once and no empty string"},
      {withLaunch(R"("argv":["x"],"promptArgs":["-p","{prompt}"])"),
       "\"launch.promptArgs\" must end with \"--\" and \"{prompt}\", hold \"{prompt}\" exactly once and no empty string"},
      {withLaunch(R"("argv":["x"],"promptArgs":["","--","{prompt}"])"),
       "\"launch.promptArgs\" must end with \"--\" and \"{prompt}\", hold \"{prompt}\" exactly once and no empty string"},
  });
}

TEST(AgentDefinitionLaunch, DecodedSectionAndArguments) {
  const auto d = AgentDefinition::decode(withLaunch(
      R"("argv":["x"," "],"resumeArgs":["","--resume={session}"],"continueArgs":["-c"],"modelArgs":["--model","{model}"],)"
      R"("models":["m[1]"],"effortArgs":["-c","effort.level={effort}"],"effortLevels":["low","high"],)"
      R"("modelList":"claude-code-initialize","sessionLayout":"codex-rollouts","promptArgs":["--","{prompt}"])"));
  ASSERT_TRUE(d.launch);
  const auto& l = *d.launch;
  EXPECT_EQ(d.launchArgv(), (std::vector<std::string>{"x", " "}));
  EXPECT_EQ(l.sessionLayout, AgentDefinition::Launch::SessionLayout::codexRollouts);
  const auto options = d.modelOptions();
  EXPECT_TRUE(options.takesModel());
  EXPECT_TRUE(options.takesEffort());
  EXPECT_EQ(options.modelArguments("other-model"), (std::vector<std::string>{"--model", "other-model"}));
  EXPECT_EQ(options.modelArguments("bad model"), std::nullopt);
  EXPECT_EQ(options.effortArguments("high"), (std::vector<std::string>{"-c", "effort.level=high"}));
  EXPECT_EQ(options.effortArguments("High"), std::nullopt);
  EXPECT_EQ(l.promptArguments("-rf /"), (std::vector<std::string>{"--", "-rf /"}));
  EXPECT_EQ(l.promptArguments(""), std::nullopt);
  EXPECT_EQ(l.promptArguments(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(AgentDefinition::decode(withLaunch(R"("argv":["x"])")).launch->sessionLayout,
            AgentDefinition::Launch::SessionLayout::claudeProjects);

  AgentModelOptions bare;
  bare.effortArgs = std::vector<std::string>{"{effort}"};
  EXPECT_FALSE(bare.takesEffort());
  AgentModelOptions ranged;
  ranged.contextSizeRange = ContextSizeRange{1, 2};
  EXPECT_NE(ranged, AgentModelOptions::none());
}

TEST(AgentModelValue, Rule) {
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{{std::string(64, 'a'), true},
                                                                          {std::string(65, 'a'), false},
                                                                          {"", false},
                                                                          {"-a", false},
                                                                          {"a-b", true},
                                                                          {"claude[1m].x_y", true},
                                                                          {"a b", false},
                                                                          {"a/b", false},
                                                                          {"a:b", false},
                                                                          {"a+b", false},
                                                                          {"\xc3\xa9", false}}) {
    EXPECT_EQ(AgentModelValue::isValid(text), ok) << text;
  }
  EXPECT_EQ(AgentDefinition::Launch::effortKey("reasoning.effort_1={effort}"), "reasoning.effort_1");
  EXPECT_EQ(AgentDefinition::Launch::effortKey("={effort}"), std::nullopt);
  EXPECT_EQ(AgentDefinition::Launch::effortKey("-e={effort}"), std::nullopt);
  EXPECT_EQ(AgentDefinition::Launch::effortKey("aB={effort}"), std::nullopt);
}

TEST(AgentDefinitionCredentials, Faults) {
  const std::string p = "credentials[0]";
  const std::string c = p + ".choices[0]";
  const std::string link =
      R"("hostKeychain":"Claude Code-credentials","tokenPath":"claudeAiOauth.accessToken","expiresAtPath":"claudeAiOauth.expiresAt")";
  expectFaults({
      {withCredentials("null"), "\"credentials\" is not an array"},
      {withCredentials("{}"), "\"credentials\" is not an array"},
      {withCredentials("[1]"), "\"" + p + "\" is not an object"},
      {withCredentials(R"([{"zz":1,"aa":2}])"), "the key \"" + p + ".aa\" is not known"},
      {withCredentials("[" + slotWith(choice(), "Upper") + "]"), "\"" + p + ".slot\" is not a valid slot name"},
      {withCredentials("[" + slotWith(choice(), "-a") + "]"), "\"" + p + ".slot\" is not a valid slot name"},
      {withCredentials("[" + slotWith(choice(), std::string(65, 'a')) + "]"), "\"" + p + ".slot\" is not a valid slot name"},
      {withCredentials(R"([{"slot":"s","hosts":[],"choices":[]}])"), "\"" + p + ".hosts\" must be a list with at least one host"},
      {withCredentials(R"([{"slot":"s","hosts":"h","choices":[]}])"), "\"" + p + ".hosts\" must be a list with at least one host"},
      {withCredentials(R"([{"slot":"s","hosts":["a..b"],"choices":[]}])"), "\"" + p + ".hosts\" holds a value that is not a host name"},
      {withCredentials(R"([{"slot":"s","hosts":["a.b."],"choices":[]}])"), "\"" + p + ".hosts\" holds a value that is not a host name"},
      {withCredentials(R"([{"slot":"s","hosts":["*.b"],"choices":[]}])"), "\"" + p + ".hosts\" holds a value that is not a host name"},
      {withCredentials(R"([{"slot":"s","hosts":["a_b"],"choices":[]}])"), "\"" + p + ".hosts\" holds a value that is not a host name"},
      {withCredentials(R"([{"slot":"s","hosts":["h"],"choices":[]}])"), "\"" + p + ".choices\" must hold 1 to 8 entries"},
      {withCredentials("[" + slotWith(choice("", "a") + std::string(8, ',') + "1") + "]"), "it is not JSON"},
      {withCredentials("[" + slotWith(choice("", "a") + ",1,1,1,1,1,1,1,1") + "]"), "\"" + p + ".choices\" must hold 1 to 8 entries"},
      {withCredentials("[" + slotWith(choice("", "K")) + "]"),
       "\"" + c + ".id\" must be 1 to 32 lowercase letters, digits and hyphens, and \"anthropic-K\" must be a valid slot name"},
      {withCredentials("[" + slotWith(choice("", "a"), std::string(63, 's')) + "]"),
       "\"" + c + ".id\" must be 1 to 32 lowercase letters, digits and hyphens, and \"" + std::string(63, 's') +
           "-a\" must be a valid slot name"},
      {withCredentials("[" + slotWith(choice() + "," + choice()) + "]"), "\"" + p + ".choices\" uses the id \"key\" twice"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"   ","env":"E","header":"h","format":"{secret}","setup":"paste"})") + "]"),
       "\"" + c + ".title\" is missing, empty or not a string"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"a\tb","env":"E","header":"h","format":"{secret}","setup":"paste"})") + "]"),
       "\"" + c + ".title\" must be 1 to 64 printable characters"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"a\u200db","env":"E","header":"h","format":"{secret}","setup":"paste"})") + "]"),
       "\"" + c + ".title\" must be 1 to 64 printable characters"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":")" + std::string(65, 'x') +
                                      R"(","env":"E","header":"h","format":"{secret}","setup":"paste"})") + "]"),
       "\"" + c + ".title\" must be 1 to 64 printable characters"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"t","env":"e","header":"h","format":"{secret}","setup":"paste"})") + "]"),
       "\"" + c + ".env\" is not an environment variable name"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"t","env":"1E","header":"h","format":"{secret}","setup":"paste"})") + "]"),
       "\"" + c + ".env\" is not an environment variable name"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"t","env":"E","header":"a:b","format":"{secret}","setup":"paste"})") + "]"),
       "\"" + c + ".header\" is not a header name"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"t","env":"E","header":"h","format":"{secret} x","setup":"paste"})") + "]"),
       "\"" + c + ".format\" must be a prefix of at most 32 printable ASCII characters and then {secret} once"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"t","env":"E","header":"h","format":"{secret}{secret}","setup":"paste"})") + "]"),
       "\"" + c + ".format\" must be a prefix of at most 32 printable ASCII characters and then {secret} once"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"t","env":"E","header":"h","format":")" + std::string(33, 'x') +
                                      R"({secret}","setup":"paste"})") + "]"),
       "\"" + c + ".format\" must be a prefix of at most 32 printable ASCII characters and then {secret} once"},
      {withCredentials("[" + slotWith(choice(R"("hint":"")")) + "]"), "\"" + c + ".hint\" must be 1 to 200 printable characters"},
      {withCredentials("[" + slotWith(choice(R"("hint":null)")) + "]"), "\"" + c + ".hint\" must be 1 to 200 printable characters"},
      {withCredentials("[" + slotWith(choice(R"("hint":")" + std::string(201, 'h') + "\"")) + "]"),
       "\"" + c + ".hint\" must be 1 to 200 printable characters"},
  });
}

TEST(AgentDefinitionCredentials, SetupFaults) {
  const std::string s = "credentials[0].choices[0].setup";
  const auto withSetup = [](const std::string& setup) {
    return withCredentials("[" + slotWith(R"({"id":"k","title":"t","env":"E","header":"h","format":"{secret}","setup":)" + setup + "}") + "]");
  };
  const std::string link =
      R"("hostKeychain":"Claude Code-credentials","tokenPath":"claudeAiOauth.accessToken","expiresAtPath":"claudeAiOauth.expiresAt")";
  expectFaults({
      {withSetup(R"("Paste")"), "\"" + s + "\" must be \"paste\" or an object"},
      {withSetup("null"), "\"" + s + "\" is missing or not \"paste\" or an object"},
      {withSetup("5"), "\"" + s + "\" is missing or not \"paste\" or an object"},
      {withCredentials("[" + slotWith(R"({"id":"k","title":"t","env":"E","header":"h","format":"{secret}"})") + "]"),
       "\"" + s + "\" is missing or not \"paste\" or an object"},
      {withSetup("{}"), "\"" + s + ".hostCommand\" must hold 1 to 8 entries"},
      {withSetup(R"({"hostCommand":["/bin/login"],"tokenPrefix":"tok-"})"), "\"" + s + ".hostCommand\" must start with a bare program name"},
      {withSetup(R"({"hostCommand":["login",""],"tokenPrefix":"tok-"})"), "\"" + s + ".hostCommand\" holds an empty entry or a control character"},
      {withSetup(R"({"hostCommand":["login"],"tokenPrefix":"tok"})"), "\"" + s + ".tokenPrefix\" must be 4 to 32 printable ASCII characters"},
      {withSetup(R"({"hostCommand":["login"],"tokenPrefix":")" + std::string(33, 't') + "\"}"),
       "\"" + s + ".tokenPrefix\" must be 4 to 32 printable ASCII characters"},
      {withSetup("{" + link + R"(,"hostCommand":["x"]})"), "the key \"" + s + ".hostCommand\" is not known"},
      {withSetup(R"({"hostKeychain":5,"tokenPath":"a","expiresAtPath":"b","tokenPrefix":"tok-"})"),
       "\"" + s + "\" needs \"hostKeychain\", \"tokenPath\" and \"expiresAtPath\" as text"},
      {withSetup(R"({"hostKeychain":"Other","tokenPath":"claudeAiOauth.accessToken","expiresAtPath":"claudeAiOauth.expiresAt","tokenPrefix":"tok-"})"),
       "\"" + s + ".hostKeychain\" names a sign-in item or a field Nimbar does not read"},
      {withSetup(R"({"hostKeychain":"Claude Code-credentials","tokenPath":"claudeAiOauth..accessToken","expiresAtPath":"claudeAiOauth.expiresAt","tokenPrefix":"tok-"})"),
       "\"" + s + ".hostKeychain\" names a sign-in item or a field Nimbar does not read"},
      {withSetup("{" + link + "}"), "\"" + s + ".tokenPrefix\" must be 4 to 32 printable ASCII characters"},
  });
}

TEST(AgentDefinitionCredentials, AcceptedBlock) {
  const std::string link =
      R"({"hostKeychain":"Claude Code-credentials","tokenPath":"claudeAiOauth.accessToken","expiresAtPath":"claudeAiOauth.expiresAt","tokenPrefix":"sk-ant-"})";
  // 64 emoji are 64 characters; a hint of spaces only and a title with outer spaces are kept.
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x91\x8D";
  const auto d = AgentDefinition::decode(withCredentials(
      "[" + slotWith(R"({"id":"l","title":" )" + std::string("T") + R"( ","env":"_E1","header":"X-Key","format":"Bearer {secret}","hint":"   ","setup":)" + link + "}," +
                     R"({"id":"c","title":")" + emoji + R"(","env":"E","header":"h","format":"{secret}","setup":{"hostCommand":["login","/x"],"tokenPrefix":"tok-"}})",
                     std::string(62, 's')) +
      R"(,{"slot":"b-","hosts":["Host.EXAMPLE","10.0.0.1","h"],"choices":[)" + choice("", "-lead") + "]}]"));
  ASSERT_EQ(d.credentials.size(), 2u);
  EXPECT_EQ(d.credentials[0].choices[0].title, " T ");
  EXPECT_EQ(d.credentials[0].choices[0].hint, "   ");
  EXPECT_EQ(d.credentials[0].choices[0].setup.value.index(), 1u);
  EXPECT_EQ(d.credentials[1].hosts, (std::vector<std::string>{"Host.EXAMPLE", "10.0.0.1", "h"}));
  const std::string e65 = emoji + "\xF0\x9F\x91\x8D";
  EXPECT_EQ(faultOf(withCredentials("[" + slotWith(R"({"id":"k","title":")" + e65 +
                                                   R"(","env":"E","header":"h","format":"{secret}","setup":"paste"})") + "]")),
            "\"credentials[0].choices[0].title\" must be 1 to 64 printable characters");
  // A repeated slot is named only after the second slot itself reads cleanly.
  EXPECT_EQ(faultOf(withCredentials("[" + slotWith(choice()) + "," + slotWith(choice()) + "]")),
            "\"credentials\" names the slot \"anthropic\" twice");
  EXPECT_EQ(faultOf(withCredentials("[" + slotWith(choice()) + R"(,{"slot":"anthropic","hosts":[]})" + "]")),
            "\"credentials[1].hosts\" must be a list with at least one host");
  EXPECT_TRUE(AgentDefinition::decode(withCredentials("[]")).credentials.empty());
}

fs::path shipped(const std::string& id) {
  return fs::path(NIMBAR_BINARY_DIR) / "nimbar" / "resources" / "agents" / (id + ".json");
}

TEST(ShippedAgentDefinitions, DecodePinnedAndConsistent) {
  struct Expect {
    std::string id, rule, slot;
  };
  for (const auto& [id, rule, slot] : std::vector<Expect>{{"claude-code", "anthropic-messages", "anthropic"},
                                                         {"codex", "openai-responses", "openai"}}) {
    const auto d = AgentDefinition::load(shipped(id));
    EXPECT_EQ(d.id, id);
    EXPECT_TRUE(d.install.isPinned()) << id;
    EXPECT_EQ(d.install.resolvedScript().find("${version}"), std::string::npos);
    EXPECT_NE(d.install.resolvedScript().find(d.install.version), std::string::npos);
    EXPECT_EQ(d.rules, std::vector<std::string>{rule});
    EXPECT_EQ(d.decoder, rule);
    ASSERT_EQ(d.credentials.size(), 1u);
    EXPECT_EQ(d.credentials[0].slot, slot);
    ASSERT_TRUE(d.launch);
    EXPECT_TRUE(d.launch->promptArgs);
    // No persisted path may hold the agent's own sign-in file.
    for (const auto& p : d.persist) {
      EXPECT_NE(p, "~/.claude") << p;
      EXPECT_NE(p, "~/.codex") << p;
    }
  }
  EXPECT_EQ(AgentDefinition::load(shipped("claude-code")).launch->sessionLayout,
            AgentDefinition::Launch::SessionLayout::claudeProjects);
  EXPECT_EQ(AgentDefinition::load(shipped("codex")).launch->sessionLayout,
            AgentDefinition::Launch::SessionLayout::codexRollouts);
}

class AgentDefinitionLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agent-load-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string loadFault(const fs::path& p) {
    try {
      (void)AgentDefinition::load(p);
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.code(), NimbarError::Code::notFound);
      return e.message();
    }
    return "(loaded)";
  }
  fs::path dir_;
};

TEST_F(AgentDefinitionLoad, RefusesWhatIsNotASmallRegularFile) {
  EXPECT_EQ(loadFault(dir_ / "missing.json"), "The agent definition missing.json cannot be read.");
  fs::create_directory(dir_ / "folder.json");
  EXPECT_EQ(loadFault(dir_ / "folder.json"), "The agent definition folder.json cannot be read.");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(loadFault(dir_ / "fifo.json"), "The agent definition fifo.json cannot be read.");
  {
    std::ofstream big(dir_ / "big.json");
    big << withTop("") << std::string(AgentDefinition::maxFileBytes, ' ');
  }
  EXPECT_EQ(loadFault(dir_ / "big.json"), "The agent definition big.json cannot be read.");
  {
    std::ofstream bad(dir_ / "bad.json");
    bad << "[1]";
  }
  try {
    (void)AgentDefinition::load(dir_ / "bad.json");
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "The agent definition is not valid: it is not a JSON object.");
  }
}

}  // namespace
}  // namespace nimbar::daemon
