// A CommandRunner for tests: records every call as one line ("growpart /dev/vda 1") and answers
// from a function the test gives (by default: empty output, success).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "guest/linux/internal/provision/command.h"

namespace nimbar::guest::provision {

class FakeCommand final : public CommandRunner {
 public:
  using Answer = std::function<result::Result<std::string>(const std::string& name, const std::vector<std::string>& args)>;

  FakeCommand() = default;
  explicit FakeCommand(Answer answer) : answer_(std::move(answer)) {}

  result::Result<std::string> Run(const task::Context&, const std::string& name,
                                  const std::vector<std::string>& args) override {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(commandLine(name, args));
      answer = answer_;
    }
    if (!answer) return std::string();
    return answer(name, args);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<std::string> calls_;
};

}  // namespace nimbar::guest::provision
