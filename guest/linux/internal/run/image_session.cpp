// Image sessions: the project copy from the share bound onto the requested mount path, shells as
// root there, and at the end every trace of the project (mounts and made folders) taken away.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/run/runner.h"
#include "guest/linux/internal/run/system_files.h"

namespace nimbar::guest::run {

using result::Error;
using result::Result;
using result::Status;

namespace {

const RunGuestUser sessionUser{"root", 0, 0, "/root"};

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (auto c : ConfigureRun::cleanComponents(path)) out.emplace_back(c);
  return out;
}

}  // namespace

Result<std::vector<std::string>> missingFolders(Host& h, const std::string& path) {
  std::vector<std::string> missing;
  std::string at;
  bool gone = false;
  for (const auto& c : components(path)) {
    at += "/" + c;
    if (!gone) {
      auto dir = h.IsDir(at);
      if (!dir) return dir.error();
      gone = !*dir;
    }
    if (gone) missing.push_back(at);
  }
  return std::vector<std::string>(missing.rbegin(), missing.rend());
}

Status Runner::ConfigureSession(const nimbar::ConfigureSession& m) {
  {
    std::lock_guard lock(mu_);
    if (st_ != stateNew) return Error::because(result::ErrRefused(), "a configure message was already received");
    st_ = stateConfiguring;
  }
  if (Status s = proto::guardedStatus([&] { HostControlMessage{m}.validate(); }); !s) return s;
  if (!cfg_.Host) return Error("this guest cannot set up a session");
  const std::string mountPath = cleanPath(m.mountPath);
  if (Status s = checkMountPath(mountPath, sessionUser.home); !s) return s;
  Host& h = *cfg_.Host;
  auto missing = missingFolders(h, underRoot(cfg_.Root, mountPath));
  if (!missing) return missing.error();
  const std::string share(ShareMountPoint);
  auto shareFd = openBeneath(cfg_.Root, share.substr(1), true, true);
  if (!shareFd) return Error::context("make " + share, shareFd.error());
  if (Status s = mountShare(h, std::string(ConfigureRun::shareTagValue), fdPath(shareFd->get())); !s) return s;
  if (Status s = checkShare(h, underRoot(cfg_.Root, share)); !s) return s;

  // The mount path is made one folder at a time from the root without following a link, and
  // each folder made is remembered with its parent held, for the removal at the end.
  using madeFolder = decltype(shells_.session.made)::value_type;
  std::vector<madeFolder> made;
  auto held = std::make_shared<UniqueFd>(::open(cfg_.Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*held) return Error::context("make " + mountPath, result::errnoError(errno));
  std::string at;
  for (const auto& c : components(mountPath)) {
    at += "/" + c;
    if (::mkdirat(held->get(), c.c_str(), 0755) == 0) {
      made.push_back({at, held, c});
    } else if (errno != EEXIST) {
      return Error::context("make " + mountPath, result::errnoError(errno));
    }
    int fd = ::openat(held->get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::context("make " + mountPath, result::errnoError(errno));
    held = std::make_shared<UniqueFd>(fd);
  }
  std::reverse(made.begin(), made.end());
  {
    std::lock_guard lock(shells_.mu);
    shells_.session.active = true;
    shells_.session.ended = false;
    shells_.session.made = std::move(made);
  }
  auto source = openBeneath(cfg_.Root, (share + "/" + std::string(ConfigureRun::workspaceSubpathValue)).substr(1),
                            false, false);
  if (!source) return Error::context("bind the workspace onto " + mountPath, source.error());
  if (Status s = h.Bind(fdPath(source->get()), fdPath(held->get())); !s)
    return Error::context("bind the workspace onto " + mountPath, s.error());
  ConfigureRun conf;
  conf.mountPath = mountPath;
  conf.guestUser = sessionUser;
  conf.workingFolder = mountPath;
  conf.caCertificate = m.caCertificate;
  std::lock_guard lock(mu_);
  conf_ = std::move(conf);
  st_ = stateConfigured;
  return {};
}

std::string Runner::SessionMountPath() {
  std::lock_guard set(shells_.mu);
  if (!shells_.session.active) return {};
  std::lock_guard lock(mu_);
  return conf_ ? conf_->mountPath : std::string();
}

Status Runner::EndSession() {
  std::vector<decltype(shells_.session.made)::value_type> made;
  {
    std::lock_guard lock(shells_.mu);
    if (!shells_.session.active) return Error::because(result::ErrRefused(), "this VM is not an image session");
    if (shells_.session.ended) return {};
    made = shells_.session.made;
  }
  endShells();
  std::string mountPath;
  {
    std::lock_guard lock(mu_);
    if (conf_) mountPath = conf_->mountPath;
  }
  VolumeBinder* vb = cfg_.Host ? cfg_.Host->volumeBinder() : nullptr;
  if (vb == nullptr) return Error("this guest cannot unmount the project copy");
  if (Status s = vb->Unmount(underRoot(cfg_.Root, mountPath)); !s)
    return Error::context("unmount the project copy at " + mountPath, s.error());
  if (Status s = vb->Unmount(underRoot(cfg_.Root, std::string(ShareMountPoint))); !s)
    return Error::context("unmount the share", s.error());
  // Removed relative to the parents held since they were made: a link put in place of one of
  // them meanwhile is not followed, so nothing outside the made folders can go.
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto& f = made[i];
    if (::unlinkat(f.parent->get(), f.name.c_str(), AT_REMOVEDIR) == 0) continue;
    int e = errno;
    if (i > 0 && (e == ENOTEMPTY || e == EEXIST)) break;
    return Error::context("remove the mount point " + f.path, result::errnoError(e));
  }
  {
    std::lock_guard lock(shells_.mu);
    shells_.session.ended = true;
  }
  cfg_.Log("image session ended: " + mountPath + " unmounted");
  return {};
}

}  // namespace nimbar::guest::run
