#include "config/model/built_in_lists.h"

namespace nimbar::config {

const std::vector<std::string>& BuiltInLists::vmLocal() {
  static const std::vector<std::string> list{"node_modules", ".venv",       "venv",        "target",
                                             ".gradle",      "DerivedData", "__pycache__", ".pytest_cache"};
  return list;
}

const std::vector<std::string>& BuiltInLists::blockedCountries() {
  static const std::vector<std::string> list{"KP"};
  return list;
}

const std::vector<ProtectedPattern>& BuiltInLists::protectedDefaults() {
  static const std::vector<ProtectedPattern> list = [] {
    using G = ProtectedPattern::Group;
    std::vector<ProtectedPattern> out;
    const auto add = [&](G group, std::initializer_list<const char*> patterns, bool directOnly = false) {
      for (const auto* p : patterns) out.push_back({p, group, directOnly});
    };
    add(G::agentAndEditor, {"CLAUDE.md", "AGENTS.md", ".claude/**", ".codex/**", ".factory/**", ".mcp.json", ".cursor/**",
                            ".vscode/**", ".idea/**", ".zed/**"});
    add(G::gitAndCI, {".gitattributes", ".gitmodules", ".github/workflows/**", ".gitlab-ci.yml", ".circleci/**",
                      "Jenkinsfile", ".buildkite/**", ".husky/**", ".pre-commit-config.yaml", "lefthook.yml"});
    add(G::gitAndCI, {".git/hooks/**", ".git/config"}, true);
    add(G::buildAndRun, {"package.json", "Makefile", "*.mk", "justfile", "Taskfile.yml", ".envrc", "setup.py",
                         "pyproject.toml", "build.gradle*", "settings.gradle*", "Podfile", "Package.swift", "*.pbxproj",
                         "*.xcscheme", "Dockerfile*", "docker-compose*.yml", "compose*.yml"});
    add(G::dependencyLocks, {"package-lock.json", "pnpm-lock.yaml", "yarn.lock", "bun.lock*", "Cargo.lock", "uv.lock",
                             "poetry.lock", "Pipfile.lock", "Gemfile.lock", "go.sum", "Package.resolved", "Podfile.lock"});
    return out;
  }();
  return list;
}

const std::array<ProtectedCondition, 3>& BuiltInLists::protectedConditions() {
  static constexpr std::array<ProtectedCondition, 3> list = enumCases<ProtectedCondition>();
  return list;
}

const std::vector<ExcludePattern>& BuiltInLists::excludes() {
  static const std::vector<ExcludePattern> list{
      {".env", {}, false},
      {".env.*", {".env.example", ".env.sample", ".env.template"}, false},
      {"*.pem", {}, false},
      {"*.key", {}, false},
      {"*.p12", {}, false},
      {"*.pfx", {}, false},
      {"*.jks", {}, false},
      {"*.keystore", {}, false},
      {"id_rsa*", {}, false},
      {"id_ecdsa*", {}, false},
      {"id_ed25519*", {}, false},
      {".netrc", {}, false},
      {".git-credentials", {}, false},
      {".npmrc", {}, true},
      {".pypirc", {}, true},
      {".yarnrc.yml", {}, true},
  };
  return list;
}

}  // namespace nimbar::config
