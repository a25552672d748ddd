#include "guest/linux/internal/run/configure.h"

#include <algorithm>
#include <set>

#include "guest/linux/internal/result/format.h"
#include "guest/linux/internal/run/system_files.h"
#include "kit/guest/configure_run.h"

namespace nimbar::guest::run {
namespace {

using result::Error;
using result::Result;
using result::Status;

// The path below the root that openBeneath takes: cleaned, without the leading "/".
std::string relative(std::string_view path) {
  std::string rel;
  for (auto part : ConfigureRun::cleanComponents(path)) {
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

std::string joinRel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

struct planner {
  Host& h;
  std::string workspace;
  std::set<std::string> names;
  std::map<std::string, localTarget> targets;

  Status discover(const std::string& rel, int depth) {
    auto entries = h.ReadDir(rel.empty() ? workspace : workspace + "/" + rel);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      if (!e.Dir || e.Link) continue;
      std::string key = joinRel(rel, e.Name);
      if (names.contains(e.Name)) {
        targets[key] = localTarget{key, false};
        continue;
      }
      if (depth < VMLocalDepth)
        if (Status s = discover(key, depth + 1); !s) return s;
    }
    return {};
  }
};

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string out;
  for (auto part : ConfigureRun::cleanComponents(path)) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string underRoot(const std::string& root, std::string_view path) {
  std::string clean = cleanPath(path);
  std::string base = cleanPath(root);
  if (base == "/") return clean;
  return clean == "/" ? base : base + clean;
}

bool within(std::string_view p, std::string_view root) {
  std::string cp = cleanPath(p);
  std::string cr = cleanPath(root);
  if (cp == cr || cr == "/") return true;
  return cp.starts_with(cr + "/");
}

Status checkMountPath(std::string_view path, std::string_view home) {
  std::string p = cleanPath(path);
  if (p == "/") return Error("the mount path is the root folder");
  std::vector<std::string> entries{std::string(home)};
  for (auto r : ConfigureRun::refusedMountRoots) entries.emplace_back(r);
  for (const auto& e : entries)
    if (within(p, e) || within(e, p)) return Error("the mount path " + p + " overlaps " + e);
  return {};
}

Status mountShare(Host& h, const std::string& tag, const std::string& target) {
  Status virtiofs = h.Mount(tag, target, "virtiofs", ShareFlags, "");
  if (virtiofs) return {};
  // Hosts without virtiofsd serve the share over 9p.
  Status ninep = h.Mount(tag, target, "9p", ShareFlags, "trans=virtio,version=9p2000.L");
  if (ninep) return {};
  return Error::wrap("mount the share: virtiofs: " + virtiofs.error().text() + "; 9p: " + ninep.error().text(),
                     ninep.error());
}

Status checkShare(Host& h, const std::string& share) {
  auto entries = h.ReadDir(share);
  if (!entries) return Error::context("read the share", entries.error());
  for (const auto& e : *entries) {
    bool allowed = e.Name == "workspace" || e.Name == "inbox" || e.Name == "volumes";
    if (!allowed || !e.Dir || e.Link)
      return Error("the share holds " + result::quote(e.Name) + ", which a run's share may not hold");
  }
  return {};
}

Status bindVolumes(const std::string& root, Host& h, const ConfigureRun& m) {
  if (m.volumes.empty()) return {};
  VolumeBinder* vb = h.volumeBinder();
  if (vb == nullptr) return Error("this guest cannot bind further folders");
  for (std::size_t i = 0; i < m.volumes.size(); ++i) {
    const auto& v = m.volumes[i];
    if (v.subpath != ConfigureRun::volumeSubpath(static_cast<std::int64_t>(i))) return Error("the further folder " + v.mountPath + " has the sub-folder " + result::quote(v.subpath));
    if (auto reason = ConfigureRun::mountPathRefusal(v.mountPath, m.guestUser.home))
      return Error("the further folder " + v.mountPath + " " + *reason);
    if (ConfigureRun::overlaps(v.mountPath, m.mountPath))
      return Error("the further folder " + v.mountPath + " overlaps the project path " + m.mountPath);
    for (std::size_t j = 0; j < i; ++j)
      if (ConfigureRun::overlaps(m.volumes[j].mountPath, v.mountPath))
        return Error("the further folders " + m.volumes[j].mountPath + " and " + v.mountPath + " overlap");
  }
  std::vector<std::string> bound;
  auto undo = [&](Error e) -> Status {
    for (auto it = bound.rbegin(); it != bound.rend(); ++it) (void)vb->Unmount(*it);
    return e;
  };
  const std::string share(ShareMountPoint);
  for (const auto& v : m.volumes) {
    std::string source = share + "/" + v.subpath;
    auto isDir = h.IsDir(underRoot(root, source));
    // Sources are opened below the share without links, so what is bound is what was checked.
    auto src = isDir && *isDir ? openBeneath(root, relative(source), false, false)
                               : Result<UniqueFd>(Error("not a folder"));
    if (!src) return undo(Error("the further folder " + v.mountPath + " is not a folder in the share (" + source + ")"));
    auto target = openBeneath(root, relative(v.mountPath), true, true);
    if (!target) return undo(Error::context("make " + v.mountPath, target.error()));
    if (Status s = vb->BindReadOnly(fdPath(src->get()), fdPath(target->get())); !s)
      return undo(Error::context("bind the further folder " + v.mountPath + " read-only", s.error()));
    bound.push_back(underRoot(root, v.mountPath));
  }
  std::string volumes = share + "/volumes";
  auto folder = openBeneath(root, relative(volumes), false, false);
  if (!folder) return undo(Error::context("make " + volumes + " read-only", folder.error()));
  if (Status s = vb->BindReadOnly(fdPath(folder->get()), fdPath(folder->get())); !s)
    return undo(Error::context("make " + volumes + " read-only", s.error()));
  return {};
}

Result<std::vector<localTarget>> planVMLocal(Host& h, const std::string& workspace, const std::vector<std::string>& folders) {
  planner p{h, workspace, {}, {}};
  for (const auto& f : folders) {
    std::string trimmed = f;
    if (trimmed.ends_with('/')) trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    p.names.insert(slash == std::string::npos ? trimmed : trimmed.substr(slash + 1));
    p.targets[f] = localTarget{f, f.find('/') == std::string::npos};
  }
  if (Status s = p.discover("", 1); !s) return s.error();
  std::vector<localTarget> kept;
  for (const auto& entry : p.targets) {  // a map iterates in byte order
    const std::string& rel = entry.first;
    bool below = std::any_of(kept.begin(), kept.end(), [&](const localTarget& k) { return rel.starts_with(k.rel + "/"); });
    if (!below) kept.push_back(entry.second);
  }
  return kept;
}

Status configure(const std::string& root, Host& h, const ConfigureRun& m, const LogFunc& log) {
  if (Status s = checkMountPath(m.mountPath, m.guestUser.home); !s) return s;
  const std::string share(ShareMountPoint);
  auto shareFd = openBeneath(root, relative(share), true, true);
  if (!shareFd) return Error::context("make " + share, shareFd.error());
  if (Status s = mountShare(h, m.shareTag, fdPath(shareFd->get())); !s) return s;
  // Nothing is bound before the share proved to hold only what a run's share holds.
  if (Status s = checkShare(h, underRoot(root, share)); !s) return s;
  std::string workspace = cleanPath(share + "/" + m.workspaceSubpath);
  auto plan = planVMLocal(h, underRoot(root, workspace), m.vmLocalFolders);
  if (!plan) return Error::context("look for VM-local folders", plan.error());
  std::string mountPath = cleanPath(m.mountPath);
  auto target = openBeneath(root, relative(mountPath), true, true);
  if (!target) return Error::context("make " + mountPath, target.error());
  auto source = within(workspace, share) ? openBeneath(root, relative(workspace), false, false)
                                         : Result<UniqueFd>(Error("the workspace is not in the share"));
  if (!source) return Error::context("bind the workspace onto " + mountPath, source.error());
  if (Status s = h.Bind(fdPath(source->get()), fdPath(target->get())); !s)
    return Error::context("bind the workspace onto " + mountPath, s.error());
  if (Status s = bindVolumes(root, h, m); !s) return s;
  if (plan->empty()) return {};
  LocalBinder* lb = h.localBinder();
  if (lb == nullptr) return Error("this guest cannot bind VM-local folders");
  const std::string localRoot(VMLocalRoot);
  auto localFd = openBeneath(root, relative(localRoot), true, true);
  if (!localFd) return Error::context("make " + localRoot, localFd.error());
  int count = 0;
  for (const auto& t : *plan) {
    std::string local = underRoot(root, localRoot + "/" + std::to_string(count + 1));
    Status s = lb->BindLocal(underRoot(root, mountPath), t.rel, t.create, local, static_cast<uid_t>(m.guestUser.uid),
                             static_cast<gid_t>(m.guestUser.gid));
    if (!s && s.is(result::ErrSkipTarget())) {
      log("VM-local folder " + t.rel + " skipped: " + s.error().text());
      continue;
    }
    if (!s) return Error::context("bind a local folder over " + t.rel, s.error());
    log("VM-local folder " + t.rel + " bound");
    ++count;
  }
  return {};
}

}  // namespace nimbar::guest::run
