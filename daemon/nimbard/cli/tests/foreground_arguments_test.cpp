#include "daemon/nimbard/cli/foreground_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/nimbard/cli/daemon_exit.h"
#include "daemon/nimbard/cli/daemon_output.h"

namespace nimbar::daemon {
namespace {

using Words = std::vector<std::string>;

std::string refusal(const Words& words, bool debug = true) {
  try {
    ForegroundArguments::parse(words, debug);
  } catch (const ForegroundUsageError& e) {
    return e.message();
  }
  return "(accepted)";
}

TEST(ForegroundArguments, RefusesWithTheFirstOffendingWordsMessage) {
  const std::pair<Words, std::string> cases[] = {
      {{}, "nimbard needs a command."},
      {{"version", "x"}, "Unexpected argument \"x\"."},
      {{"--version", "--root", "/a"}, "Unexpected argument \"--root\"."},
      {{"Serve"}, "Unknown command \"Serve\"."},
      {{"image"}, "Unknown command \"image\"."},
      {{"image", "make"}, "Unknown command \"image make\"."},
      {{"serve", "--root"}, "--root needs a value."},
      {{"serve", "--root", "--data-root", "/d"}, "--root needs a value."},
      {{"serve", "--root", "/a", "--root", "/b"}, "--root is given twice."},
      {{"serve", "--root=/a", "--root="}, "--root is given twice."},
      {{"serve", "--project", "p"}, "Unknown option --project."},
      {{"serve", "--"}, "Unknown option --."},
      {{"serve", "/a"}, "Unexpected argument \"/a\"."},
      {{"serve", "-x"}, "Unexpected argument \"-x\"."},
      {{"image", "build"}, "image build needs --project <path>."},
      {{"image", "build", "--project="}, "image build needs --project <path>."},
      {{"image", "build", "--agent", "codex"}, "image build needs --project <path>."},
      {{"image", "build", "--agent", "other"}, "image build needs --project <path>."},
      {{"image", "build", "--project", "p", "--agent", "other"},
       "--agent other is not available in this version of Nimbar; only claude-code and codex are."},
      {{"base", "build", "--agent="}, "--agent  is not available in this version of Nimbar; only claude-code and codex are."},
      {{"base", "build", "--project", "p"}, "Unknown option --project."},
      {{"base", "build", "--agent", "codex", "--agent", "codex"}, "--agent is given twice."},
  };
  for (const auto& [words, message] : cases) {
    std::string shown;
    for (const auto& w : words) shown += "[" + w + "]";
    EXPECT_EQ(refusal(words), message) << shown;
  }
}

TEST(ForegroundArguments, DebugOptionsNeedTheFlag) {
  EXPECT_EQ(refusal({"serve", "--root", "/a"}, false), "--root exists only in Debug builds of nimbard.");
  EXPECT_EQ(refusal({"base", "build", "--app-contents=/x"}, false), "--app-contents exists only in Debug builds of nimbard.");
  EXPECT_EQ(refusal({"serve", "--other"}, false), "Unknown option --other.");
  EXPECT_TRUE(ForegroundArguments::debugOptionsAllowed);
}

TEST(ForegroundArguments, ParsesEachCommand) {
  const auto parse = [](const Words& w) { return ForegroundArguments::parse(w); };
  EXPECT_EQ(parse({"--version"}), ForegroundCommand(VersionCommand{}));
  EXPECT_EQ(parse({"version"}), ForegroundCommand(VersionCommand{}));
  for (const char* help : {"help", "-h", "--help"}) EXPECT_EQ(parse({help, "x", "--y"}), ForegroundCommand(HelpCommand{}));
  EXPECT_EQ(parse({"serve"}), ForegroundCommand(ServeCommand{}));

  ForegroundOptions root;
  root.configRoot = "/a";
  EXPECT_EQ(parse({"serve", "--root", "/a"}), ForegroundCommand(ServeCommand{root}));
  EXPECT_EQ(parse({"serve", "--root=/a"}), ForegroundCommand(ServeCommand{root}));
  root.configRoot = "";
  EXPECT_EQ(parse({"serve", "--root="}), ForegroundCommand(ServeCommand{root}));
  root.configRoot = "a=b";
  EXPECT_EQ(parse({"serve", "--root=a=b"}), ForegroundCommand(ServeCommand{root}));
  root.configRoot = "-x";  // a value taken from the next word may begin with one "-"
  EXPECT_EQ(parse({"serve", "--root", "-x"}), ForegroundCommand(ServeCommand{root}));

  ForegroundOptions all{"/r", "/d", "/g", "/c"};
  EXPECT_EQ(parse({"serve", "--app-contents", "/c", "--guest-binary=/g", "--data-root", "/d", "--root", "/r"}),
            ForegroundCommand(ServeCommand{all}));

  EXPECT_EQ(parse({"image", "build", "--project", "p"}), ForegroundCommand(ImageBuildCommand{"p", "claude-code", {}}));
  EXPECT_EQ(parse({"image", "build", "--agent", "codex", "--project", "p", "--data-root=/d"}),
            ForegroundCommand(ImageBuildCommand{"p", "codex", ForegroundOptions{{}, "/d", {}, {}}}));
  EXPECT_EQ(parse({"base", "build"}), ForegroundCommand(BaseBuildCommand{"claude-code", {}}));
  EXPECT_EQ(parse({"base", "build", "--agent=codex"}), ForegroundCommand(BaseBuildCommand{"codex", {}}));
}

TEST(ForegroundArguments, UsageTexts) {
  EXPECT_EQ(ForegroundArguments::usage(),
            "usage: nimbard image build --project <path> [--agent claude-code|codex]\n"
            "       nimbard base build [--agent claude-code|codex]\n"
            "       nimbard serve\n"
            "       nimbard --version");
}

TEST(DaemonExit, MapsEveryErrorCode) {
  using enum NimbarError::Code;
  const std::pair<NimbarError::Code, int> cases[] = {
      {invalidState, 69},      {capacity, 69},     {imageMissing, 69}, {imageBuildFailed, 69}, {notFound, 70},
      {credentialMissing, 70}, {shareRefused, 70}, {conflict, 70},     {internal, 70},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(DaemonExit::of(NimbarError(code, "x")), status);
  EXPECT_EQ(DaemonExit::of(NimbarError::configInvalid({})), 78);
}

TEST(DaemonOutput, EachLineIsOneBufferWithOneLineFeed) {
  std::vector<std::string> out, err;
  DaemonOutput output([&](std::string_view b) { out.emplace_back(b); }, [&](std::string_view b) { err.emplace_back(b); });
  output.print("abc");
  output.print("ends\n");
  output.printError("");
  EXPECT_EQ(out, (std::vector<std::string>{"abc\n", "ends\n\n"}));
  EXPECT_EQ(err, (std::vector<std::string>{"\n"}));
}

}  // namespace
}  // namespace nimbar::daemon
