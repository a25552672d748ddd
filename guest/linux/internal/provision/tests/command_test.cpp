#include "guest/linux/internal/provision/command.h"

#include <thread>

#include <gtest/gtest.h>

namespace nimbar::guest::provision {
namespace {

TEST(Command, GivesStandardOutputAndExitErrorsWithStandardError) {
  Command command;
  auto ok = command.Run(task::Context(), "sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "out\n");

  auto failed = command.Run(task::Context(), "sh", {"-c", "echo out; echo '  err  ' >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 3: err");
  const auto* exit = failed.error().as<ExitError>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Code, 3);
  EXPECT_EQ(exit->Output, "  err  \n");
}

TEST(Command, CombinedTakesBothStreamsIntoOneBuffer) {
  Command command(true);
  auto failed = command.Run(task::Context(), "sh", {"-c", "echo NOCHANGE: partition 1; echo more >&2; exit 1"});
  ASSERT_FALSE(failed);
  const auto* exit = failed.error().as<ExitError>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Output, "NOCHANGE: partition 1\nmore\n");
  auto ok = command.Run(task::Context(), "/bin/sh", {"-c", "echo a; echo b >&2"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a\nb\n");
}

TEST(Command, StartFailuresSignalsAndCancellationAreErrors) {
  Command command;
  auto missing = command.Run(task::Context(), "nimbar-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec nimbar-no-such-tool: no such file or directory");

  auto killed = command.Run(task::Context(), "sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), "signal: killed");

  task::Context ctx;
  std::thread stopper([&] { (void)ctx.child().sleep(std::chrono::milliseconds(50)); ctx.stop(); });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = command.Run(ctx, "sleep", {"30"});
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(task::ErrCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Command, TheToolReadsTheNullDevice) {
  Command command;
  auto read = command.Run(task::Context(), "sh", {"-c", "cat; echo done"});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "done\n");
}

}  // namespace
}  // namespace nimbar::guest::provision
