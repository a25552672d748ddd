// The guest's one runner of system tools (the CA store refresh, the image clean-up, the manifest,
// the translator registration, disk growth), behind a seam so tests and test instances put a fake
// or a logging runner in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::provision {

// Runs a program with arguments and gives what it wrote, or an error.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual result::Result<std::string> Run(const task::Context& ctx, const std::string& name,
                                          const std::vector<std::string>& args) = 0;
};

// A tool that ran and exited with a non-zero status: "exit status %d: %s" (the output trimmed).
struct ExitError : result::Detail {
  ExitError(int code, std::string output) : Code(code), Output(std::move(output)) {}
  int Code;
  std::string Output;
};
result::Error exitError(int code, std::string output);

// Runs the program (a name without a slash is looked up in PATH) with the guest agent's
// environment and /dev/null as input; it is killed when the context ends. Gives its standard
// output (with standard error when Combined). A non-zero exit gives an ExitError holding the
// standard error (the combined output when Combined); a failed start or a death by a signal a
// system error ("signal: killed" for a signal, the context's error when it ended first).
class Command final : public CommandRunner {
 public:
  Command() = default;
  explicit Command(bool combined) : Combined(combined) {}
  bool Combined = false;

  result::Result<std::string> Run(const task::Context& ctx, const std::string& name,
                                  const std::vector<std::string>& args) override;
};

// A command line as one text for logs: the name and arguments joined with blanks.
std::string commandLine(std::string_view name, const std::vector<std::string>& args);

}  // namespace nimbar::guest::provision
