#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/nimbard/agents/agent_definition.h"

namespace nimbar::daemon {
namespace {

using Context = AgentDefinition::Context;
using Strings = std::vector<std::string>;

const std::string head =
    R"("id":"claude-code","name":"A","command":"a","install":{"script":"i ${version}","version":"1.2.3","verify":"v"})";

std::string withContext(const std::string& context) { return "{" + head + R"(,"context":)" + context + "}"; }

std::string faultOf(const std::string& json) {
  try {
    (void)AgentDefinition::decode(json);
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::internal) << json;
    const std::string lead = "The agent definition is not valid: ";
    EXPECT_EQ(e.message().substr(0, lead.size()), lead);
    return e.message().substr(lead.size(), e.message().size() - lead.size() - 1);
  }
  return "(decoded)";
}

Context contextOf(const std::string& context) {
  const auto d = AgentDefinition::decode(withContext(context));
  EXPECT_TRUE(d.context.has_value());
  return d.context.value_or(Context{});
}

std::string repeatedNames(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  return out + "]";
}

const std::string sizeFault = "\"context.sizeArgs\" must hold \"{size}\" exactly once, as a whole entry or as --name={size}, and otherwise only option names such as --name";
const std::string rangeFault = "\"context.sizeRange\" must be two whole numbers, low then high";
const std::string managedFault = "\"context.managedSettings\" is not a .json file under /etc/claude-code/ of the guest";

TEST(AgentContextSection, FaultsInOrder) {
  const std::string w0 = "\"context.windows[0]";
  const std::string f0 = "\"context.files[0]";
  const std::string file = R"({"id":"a","title":"T","base":"home","path":"x"})";
  struct Case {
    std::string context;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"null", "\"context\" is not an object"},
      {"[]", "\"context\" is not an object"},
      {R"({"zeta":1,"alpha":2,"usage":"bad name"})", "the key \"context.alpha\" is not known"},
      {R"({"usage":"bad name"})", "\"context.usage\" is not a valid name"},
      {R"({"usage":5})", "\"context.usage\" is not a valid name"},
      {R"({"windows":{}})", "\"context.windows\" is not an array of at most 16"},
      {R"({"windows":["x"]})", w0 + "\" is not an object"},
      {R"({"windows":[{"x":1,"model":"a b"}]})", "the key \"context.windows[0].x\" is not known"},
      {R"({"windows":[{"model":"a b","tokens":1}]})", w0 + ".model\" is not a valid model pattern"},
      {R"({"windows":[{"tokens":1}]})", w0 + ".model\" is not a valid model pattern"},
      {R"({"windows":[{"model":"-*","tokens":1}]})", w0 + ".model\" is not a valid model pattern"},
      {R"({"windows":[{"model":"a*","tokens":0}]})", w0 + ".tokens\" is not a whole number of tokens"},
      {R"({"windows":[{"model":"a*","tokens":100000001}]})", w0 + ".tokens\" is not a whole number of tokens"},
      {R"({"windows":[{"model":"a*","tokens":true}]})", w0 + ".tokens\" is not a whole number of tokens"},
      {R"({"windows":[{"model":"a*"}]})", w0 + ".tokens\" is not a whole number of tokens"},
      {R"({"windows":[{"model":"a*","tokens":10,"autoCompact":11}]})",
       w0 + ".autoCompact\" is not a number of tokens in the window"},
      {R"({"windows":[{"model":"a*","tokens":10,"autoCompact":null}]})",
       w0 + ".autoCompact\" is not a number of tokens in the window"},
      {R"({"windows":[{"model":"a*","tokens":10},{"model":"b","tokens":0}]})",
       "\"context.windows[1].tokens\" is not a whole number of tokens"},
      // the size template's own fault is reported before the pairing
      {R"({"sizeArgs":"--s"})", "\"context.sizeArgs\" is missing or not an array"},
      {R"({"sizeArgs":["--s",1]})", "\"context.sizeArgs\" holds a value that is not a string"},
      {R"({"sizeArgs":["-c","{size}"],"sizeRange":[1,2]})", sizeFault},
      {R"({"sizeArgs":["--size","{size}","{size}"]})", sizeFault},
      {R"({"sizeArgs":["--size","{size}k"]})", sizeFault},
      {R"({"sizeArgs":[]})", sizeFault},
      {R"({"sizeRange":[0,5],"sizeArgs":["{size}"]})", rangeFault},
      {R"({"sizeRange":[5,4],"sizeArgs":["{size}"]})", rangeFault},
      {R"({"sizeRange":[1,100000001],"sizeArgs":["{size}"]})", rangeFault},
      {R"({"sizeRange":[1.5,2],"sizeArgs":["{size}"]})", rangeFault},
      {R"({"sizeRange":[true,2],"sizeArgs":["{size}"]})", rangeFault},
      {R"({"sizeRange":["1","2"],"sizeArgs":["{size}"]})", rangeFault},
      {R"({"sizeRange":[1,2,3],"sizeArgs":["{size}"]})", rangeFault},
      {R"({"sizeRange":[1e400,2],"sizeArgs":["{size}"]})", "it is not JSON"},
      {R"({"sizeArgs":["{size}"]})", "\"context.sizeArgs\" and \"context.sizeRange\" go together"},
      {R"({"sizeRange":[1,2]})", "\"context.sizeArgs\" and \"context.sizeRange\" go together"},
      {R"({"compactCommand":"compact"})", "\"context.compactCommand\" must be / and a plain command name"},
      {R"({"compactCommand":"/"})", "\"context.compactCommand\" must be / and a plain command name"},
      {R"({"compactCommand":"/compact now"})", "\"context.compactCommand\" must be / and a plain command name"},
      {R"({"compactCommand":")" + std::string("/") + std::string(32, 'c') + "\"}",
       "\"context.compactCommand\" must be / and a plain command name"},
      {R"({"clearCommand":null})", "\"context.clearCommand\" must be / and a plain command name"},
      {R"({"mcpArgs":["--mcp-config"]})",
       "\"context.mcpArgs\" must hold \"{file}\" exactly once, as a whole entry or as --name={file}, and otherwise "
       "only option names such as --name"},
      {R"({"hookSets":)" + repeatedNames(17) + "}", "\"context.hookSets\" holds a name that is not valid"},
      {R"({"hookSets":["-a"]})", "\"context.hookSets\" holds a name that is not valid"},
      {R"({"hookSets":null})", "\"context.hookSets\" is missing or not an array"},
      {R"({"managedSettings":"/etc/claude-code.json"})", managedFault},
      {R"({"managedSettings":"/etc/other/x.json"})", managedFault},
      {R"({"managedSettings":"/etc/claude-code//x.json"})", managedFault},
      {R"({"managedSettings":"/etc/claude-code/../x.json"})", managedFault},
      {R"({"managedSettings":"/etc/claude-code/a b.json"})", managedFault},
      {R"({"managedSettings":"etc/claude-code/x.json"})", managedFault},
      {R"({"managedSettings":"/etc/claude-code/x.txt"})", managedFault},
      {R"({"managedSettings":"/etc/claude-code/)" + std::string(60, 'a') + "/" + std::string(60, 'a') + "/" +
           std::string(60, 'a') + "/" + std::string(52, 'a') + ".json\"}",
       managedFault},
      {R"({"managedSettings":5})", managedFault},
      {R"({"files":null})", "\"context.files\" must be a list of at most 16"},
      {R"({"files":{}})", "\"context.files\" must be a list of at most 16"},
      {R"({"files":[)" + [&] {
         std::string many;
         for (int i = 0; i < 17; ++i) many += (i ? "," : "") + file;
         return many;
       }() + "]}",
       "\"context.files\" must be a list of at most 16"},
      {R"({"files":["x"]})", f0 + "\" is not an object"},
      {R"({"files":[{"owner":"x","id":"A"}]})", "the key \"context.files[0].owner\" is not known"},
      {R"({"files":[{"id":"A"}]})", f0 + ".id\" is not 1 to 32 of a-z, 0-9 and -"},
      {R"({"files":[{"id":")" + std::string(33, 'a') + "\"}]}", f0 + ".id\" is not 1 to 32 of a-z, 0-9 and -"},
      {R"({"files":[{"id":"a_b"}]})", f0 + ".id\" is not 1 to 32 of a-z, 0-9 and -"},
      {R"({"files":[)" + file + R"(,{"id":"a","title":""}]})", "\"context.files[1].id\" repeats the id \"a\""},
      {R"({"files":[{"id":"a","title":""}]})", f0 + ".title\" is not 1 to 64 characters"},
      {R"({"files":[{"id":"a","title":")" + std::string(65, 'x') + "\"}]}", f0 + ".title\" is not 1 to 64 characters"},
      {R"({"files":[{"id":"a","title":"T","base":"Home"}]})", f0 + ".base\" is not home or workspace"},
      {R"({"files":[{"id":"a","title":"T","base":"workspace2"}]})", f0 + ".base\" is not home or workspace"},
      {R"({"files":[{"id":"a","title":"T","base":"home","path":"/x"}]})", f0 + ".path\" is not a clean relative path"},
      {R"({"files":[{"id":"a","title":"T","base":"home","path":"x","folder":1}]})", f0 + ".folder\" is not true or false"},
      {R"({"files":[{"id":"a","title":"T","base":"home","path":"x","folder":"true"}]})",
       f0 + ".folder\" is not true or false"},
      {R"({"files":[{"id":"a","title":"T","base":"home","path":"x","folder":null}]})",
       f0 + ".folder\" is not true or false"},
  };
  for (const auto& c : cases) EXPECT_EQ(faultOf(withContext(c.context)), c.reason) << c.context;
}

TEST(AgentContextSection, DecodedValues) {
  EXPECT_FALSE(AgentDefinition::decode("{" + head + "}").context.has_value());
  EXPECT_EQ(contextOf("{}"), Context{});

  const auto c = contextOf(
      R"({"usage":"claude","windows":[{"model":"claude-*","tokens":200000},{"model":"x","tokens":5.0,"autoCompact":5}],)"
      R"("sizeArgs":["--context-size","{size}"],"sizeRange":[1.0,2e0],"compactCommand":"/compact","clearCommand":"/c",)"
      R"("mcpArgs":["--mcp-config={file}"],"hookSets":[],"managedSettings":"/etc/claude-code/managed-settings.json",)"
      R"("files":[{"id":"-","title":"🙂🙂","base":"workspace","path":".a/b c\td","folder":true},)"
      R"({"id":"memory","title":"  ","base":"home","path":"x"}]})");
  EXPECT_EQ(c.usage, "claude");
  EXPECT_EQ(c.windows, (std::vector<Context::Window>{{"claude-*", 200000, std::nullopt}, {"x", 5, 5}}));
  EXPECT_EQ(c.sizeArgs, (Strings{"--context-size", "{size}"}));
  EXPECT_EQ(c.sizeRange, (ContextSizeRange{1, 2}));
  EXPECT_EQ(c.compactCommand, "/compact");
  EXPECT_EQ(c.clearCommand, "/c");
  EXPECT_EQ(c.mcpArgs, (Strings{"--mcp-config={file}"}));
  EXPECT_TRUE(c.hookSets.empty());
  EXPECT_EQ(c.managedSettings, "/etc/claude-code/managed-settings.json");
  EXPECT_EQ(c.files, (std::vector<AgentContextFile>{
                         {"-", "🙂🙂", AgentContextFile::Base::workspace, ".a/b c\td", true},
                         {"memory", "  ", AgentContextFile::Base::home, "x", false}}));

  EXPECT_EQ(contextOf(R"({"sizeArgs":["{size}"],"sizeRange":[1000,1000]})").sizeRange, (ContextSizeRange{1000, 1000}));
  EXPECT_EQ(contextOf(R"({"hookSets":)" + repeatedNames(16) + "}").hookSets.size(), 16u);
  EXPECT_EQ(contextOf(R"({"windows":[{"model":"a","tokens":1e8}]})").windows[0].tokens, 100000000);
}

TEST(AgentContextSection, TitleCountsGraphemeClusters) {
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "👩‍👩‍👧";  // one cluster of several scalars joined by ZWJ
  const auto title = [](const std::string& t) {
    return withContext(R"({"files":[{"id":"a","title":")" + t + R"(","base":"home","path":"x"}]})");
  };
  EXPECT_EQ(AgentDefinition::decode(title(emoji)).context->files[0].title, emoji);
  EXPECT_EQ(faultOf(title(emoji + "x")), "\"context.files[0].title\" is not 1 to 64 characters");
  EXPECT_EQ(AgentDefinition::decode(title(std::string(64, 'x'))).context->files[0].title.size(), 64u);
}

TEST(AgentContextSection, ModelOptionsTakeTheRangeOnlyWithItsTemplate) {
  const auto withRange = AgentDefinition::decode(withContext(R"({"sizeArgs":["{size}"],"sizeRange":[5,9]})"));
  EXPECT_FALSE(withRange.launch.has_value());
  auto expected = AgentModelOptions::none();
  expected.contextSizeRange = ContextSizeRange{5, 9};
  EXPECT_EQ(withRange.modelOptions(), expected);
  EXPECT_EQ(AgentDefinition::decode(withContext("{}")).modelOptions(), AgentModelOptions::none());
  // A section whose template was taken away after decoding offers no range.
  auto bare = withRange;
  bare.context->sizeArgs.reset();
  EXPECT_EQ(bare.modelOptions().contextSizeRange, std::nullopt);
}

TEST(AgentContextRules, OptionNamesSafeArgumentsCommandsAndPlaceholders) {
  EXPECT_TRUE(Context::isOptionName("--a"));
  EXPECT_TRUE(Context::isOptionName("--a-1"));
  EXPECT_TRUE(Context::isOptionName("--" + std::string(62, 'a')));
  for (const char* bad : {"--", "--A", "--1a", "-a", "--a_b", "--a=b", ""}) EXPECT_FALSE(Context::isOptionName(bad)) << bad;
  EXPECT_FALSE(Context::isOptionName("--" + std::string(63, 'a')));

  EXPECT_TRUE(Context::isSafeArgument("/tmp/mcp.json"));
  EXPECT_TRUE(Context::isSafeArgument("key=value,a+b@c:d_e"));
  for (const char* bad : {"", "a b", "\xc3\xa9", "a\tb", "a\"b"}) EXPECT_FALSE(Context::isSafeArgument(bad)) << bad;
  EXPECT_FALSE(Context::isSafeArgument(std::string(65, 'a')));

  EXPECT_TRUE(Context::isPromptCommand("/c"));
  EXPECT_TRUE(Context::isPromptCommand("/compact_now-2"));
  for (const char* bad : {"/", "//", "compact", "/a.b", "/a b"}) EXPECT_FALSE(Context::isPromptCommand(bad)) << bad;
  EXPECT_TRUE(Context::isPromptCommand("/" + std::string(31, 'c')));
  EXPECT_FALSE(Context::isPromptCommand("/" + std::string(32, 'c')));

  const std::string_view size = Context::sizePlaceholder;
  for (const Strings& ok : std::vector<Strings>{{"{size}"}, {"--a", "{size}"}, {"--a={size}"}, {"--a", "--b={size}"}}) {
    EXPECT_TRUE(Context::areOptionArguments(ok, size)) << ok.size();
  }
  Strings seventeen(16, "--a");
  seventeen.push_back("{size}");
  for (const Strings& bad : std::vector<Strings>{{},
                                                 {"{size}", "{size}"},
                                                 {"--A={size}"},
                                                 {"x{size}"},
                                                 {"={size}"},
                                                 {"--a", "b", "{size}"},
                                                 seventeen,
                                                 {"{size}", "--" + std::string(63, 'a')}}) {
    EXPECT_FALSE(Context::areOptionArguments(bad, size)) << (bad.empty() ? "" : bad.front());
  }
}

TEST(AgentContextArguments, SizeAndMcp) {
  Context c;
  EXPECT_EQ(c.sizeArguments(200000), std::nullopt);
  EXPECT_EQ(c.mcpArguments("/tmp/mcp.json"), std::nullopt);
  c.sizeArgs = Strings{"--context-size", "{size}"};
  c.sizeRange = ContextSizeRange{100000, 1000000};
  EXPECT_EQ(c.sizeArguments(200000), (Strings{"--context-size", "200000"}));
  EXPECT_EQ(c.sizeArguments(100000), (Strings{"--context-size", "100000"}));
  EXPECT_EQ(c.sizeArguments(1000000), (Strings{"--context-size", "1000000"}));
  EXPECT_EQ(c.sizeArguments(99999), std::nullopt);
  EXPECT_EQ(c.sizeArguments(1000001), std::nullopt);
  c.sizeArgs = Strings{"--context-size={size}"};
  EXPECT_EQ(c.sizeArguments(123456), (Strings{"--context-size=123456"}));
  c.sizeArgs = Strings{"{size}", "{size}"};  // set by hand, past the decoder
  EXPECT_EQ(c.sizeArguments(123456), std::nullopt);

  c.mcpArgs = Strings{"--mcp-config", "{file}"};
  EXPECT_EQ(c.mcpArguments("/tmp/mcp.json"), (Strings{"--mcp-config", "/tmp/mcp.json"}));
  EXPECT_EQ(c.mcpArguments("/a//b.json"), (Strings{"--mcp-config", "/a//b.json"}));
  for (const char* bad : {"tmp/mcp.json", "/a/../b.json", "/a/./b.json", "/a b.json", "/.", ""}) {
    EXPECT_EQ(c.mcpArguments(bad), std::nullopt) << bad;
  }
}

TEST(AgentContextArguments, Switches) {
  Context c;
  EXPECT_TRUE(c.sizeSwitches().empty());
  c.sizeArgs = Strings{"--context-size", "{size}"};
  EXPECT_EQ(c.sizeSwitches(), Strings{"--context-size"});
  c.sizeArgs = Strings{"--context-size={size}"};
  EXPECT_EQ(c.sizeSwitches(), Strings{"--context-size"});
  c.sizeArgs = Strings{"{size}"};
  EXPECT_TRUE(c.sizeSwitches().empty());
  c.mcpArgs = Strings{"--a", "--a", "--b={file}"};
  EXPECT_EQ(c.mcpSwitches(), (Strings{"--a", "--a", "--b"}));

  const Strings sw{"--context-size"};
  EXPECT_TRUE(Context::holdsSwitch(Strings{"--context-size=5"}, sw));
  EXPECT_TRUE(Context::holdsSwitch(Strings{"x", "--context-size"}, sw));
  EXPECT_FALSE(Context::holdsSwitch(Strings{"--context-sizes"}, sw));
  EXPECT_FALSE(Context::holdsSwitch(Strings{}, sw));
  EXPECT_FALSE(Context::holdsSwitch(Strings{"--context-size"}, Strings{}));
}

TEST(AgentContextArguments, GlobAndWindowChoice) {
  for (const auto& [pattern, text, match] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"a*b*c", "abc", true},
           {"a*b*c", "aXbYc", true},
           {"a*b*c", "acb", false},
           {"Claude-*", "claude-x", false},
           {"abc", "abc", true},
           {"abc", "abcd", false},
           {"*", "", true},
           {"", "", true},
           {"", "a", false},
           {"*a", "aa", true},
           {"a**", "a", true},
           {"*x*y", "xaxbyy", true}}) {
    EXPECT_EQ(Context::glob(pattern, text), match) << pattern << " " << text;
  }
  Context c;
  EXPECT_EQ(c.window("gpt-5"), std::nullopt);
  c.windows = {{"*", 200000, std::nullopt}, {"claude-opus-*", 1000000, 900000}};
  EXPECT_EQ(c.window("claude-opus-4")->tokens, 1000000);
  EXPECT_EQ(c.window("gpt-5")->tokens, 200000);
  EXPECT_EQ(c.window(std::nullopt), std::nullopt);
  EXPECT_EQ(c.window("a b"), std::nullopt);
  c.windows = {{"a*", 1, std::nullopt}, {"*a", 2, std::nullopt}};
  EXPECT_EQ(c.window("aa")->tokens, 1);
  c.windows = {{"b*", 1, std::nullopt}};
  EXPECT_EQ(c.window("aa"), std::nullopt);
}

TEST(AgentContextFiles, IdAndPathRules) {
  EXPECT_TRUE(AgentContextFile::isValidId("-"));
  EXPECT_TRUE(AgentContextFile::isValidId("9"));
  EXPECT_TRUE(AgentContextFile::isValidId(std::string(32, 'a')));
  for (const char* bad : {"", "A", "a_b", "a.b", "a b"}) EXPECT_FALSE(AgentContextFile::isValidId(bad)) << bad;
  EXPECT_FALSE(AgentContextFile::isValidId(std::string(33, 'a')));

  for (const std::string& ok : std::vector<std::string>{"a", ".config/x", "a/b/c", "a\tb", std::string(512, 'a')}) {
    EXPECT_TRUE(AgentContextFile::isCleanRelative(ok)) << ok.size();
  }
  for (const std::string& bad : std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/../b", "..", std::string(513, 'a'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(AgentContextFile::isCleanRelative(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbar::daemon
