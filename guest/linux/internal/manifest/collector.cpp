#include "guest/linux/internal/manifest/collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "guest/linux/internal/result/format.h"
#include "kit/io/folder_walk.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::manifest {
namespace {

std::string fourOctal(mode_t bits) {
  std::string out = "0000";
  for (int i = 3; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (bits & 7));
    bits >>= 3;
  }
  return out;
}

// Lists set-id plain files; skips folders on another device than the root, as SameDevice tells.
class SetidFinder final : public io::FolderVisitor {
 public:
  SetidFinder(const task::Context& ctx, const struct stat& root,
              const std::function<bool(const struct stat&, const struct stat&)>& same)
      : ctx_(ctx), root_(root), same_(same) {}

  std::vector<SpecialFile> found;

  int onEntry(const io::WalkEntry& e) override {
    if (ctx_.done()) return ECANCELED;
    const mode_t mode = e.status.st_mode;
    if (!S_ISREG(mode) || (mode & (S_ISUID | S_ISGID)) == 0) return 0;
    std::string path;
    for (const auto& s : stack_) path += "/" + s;
    path += "/" + std::string(e.name);
    found.push_back(SpecialFile{.Path = std::move(path),
                                .Mode = fourOctal(mode & (S_ISUID | S_ISGID | 0777)),
                                .Setuid = (mode & S_ISUID) != 0,
                                .Setgid = (mode & S_ISGID) != 0});
    return 0;
  }
  int onEnterFolder(const io::WalkEntry& e, int) override {
    if (ctx_.done()) return ECANCELED;
    if (!same_(root_, e.status)) return io::kSkipFolder;
    stack_.push_back(std::string(e.name));
    return 0;
  }
  int onLeaveFolder(const io::WalkEntry&) override {
    stack_.pop_back();
    return 0;
  }

 private:
  const task::Context& ctx_;
  const struct stat& root_;
  const std::function<bool(const struct stat&, const struct stat&)>& same_;
  std::vector<std::string> stack_;
};

}  // namespace

bool sameDevice(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev; }

result::Result<std::vector<Package>> ParsePackages(std::string_view text) {
  std::vector<Package> out;
  int number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    for (std::string_view rest = line;;) {
      const std::size_t tab = rest.find('\t');
      fields.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (fields.size() != 3 || fields[0].empty())
      return result::Error("dpkg-query line " + std::to_string(number) + ": want 3 fields, got " + result::quote(line));
    out.push_back(Package{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
  }
  std::sort(out.begin(), out.end(), [](const Package& a, const Package& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Architecture < b.Architecture;
  });
  return out;
}

result::Result<std::vector<Package>> Collector::Packages(const task::Context& ctx) const {
  if (Runner == nullptr) return result::Error("dpkg-query: no command runner");
  auto output = Runner->Run(ctx, "dpkg-query", {"-W", std::string(QueryFormat)});
  if (!output) return result::Error::context("dpkg-query", output.error());
  return ParsePackages(*output);
}

result::Result<std::vector<SpecialFile>> Collector::SetuidFiles(const task::Context& ctx) const {
  const std::string root = Root.empty() ? "/" : Root;
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return result::systemError("lstat " + root, errno);
  struct stat st {};
  if (::fstat(top.get(), &st) != 0) return result::systemError("lstat " + root, errno);
  const auto same = SameDevice ? SameDevice : std::function<bool(const struct stat&, const struct stat&)>(sameDevice);
  SetidFinder finder(ctx, st, same);
  // Lenient: unreadable folders are passed over, and so is anything on another device.
  if (auto failed = io::walkInside(top.get(), root, st.st_dev, 1, finder, io::WalkRules{.passOver = true})) {
    if (failed->error == ECANCELED && ctx.done()) return *ctx.err();
    return result::systemError("walk " + root + ": " + failed->name, failed->error);
  }
  std::sort(finder.found.begin(), finder.found.end(),
            [](const SpecialFile& a, const SpecialFile& b) { return a.Path < b.Path; });
  return std::move(finder.found);
}

result::Result<Manifest> Collector::Collect(const task::Context& ctx) const {
  auto packages = Packages(ctx);
  if (!packages) return packages.error();
  auto files = SetuidFiles(ctx);
  if (!files) return files.error();
  return Manifest{std::move(*packages), std::move(*files)};
}

}  // namespace nimbar::guest::manifest
