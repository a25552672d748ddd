#include "guest/linux/internal/disk/grow.h"

#include <charconv>
#include <vector>

#include "guest/linux/internal/result/format.h"

namespace nimbar::guest::disk {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}
bool lowerLetters(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// "<prefix><digits>n<digits>" (an NVMe namespace) or "mmcblk<digits>".
bool pPartDisk(std::string_view name) {
  if (name.starts_with("mmcblk")) return allDigits(name.substr(6));
  if (!name.starts_with("nvme")) return false;
  name.remove_prefix(4);
  const std::size_t n = name.find('n');
  return n != std::string_view::npos && allDigits(name.substr(0, n)) && allDigits(name.substr(n + 1));
}

}  // namespace

result::Result<std::pair<std::string, int>> splitPartition(std::string_view device) {
  const auto refused = [&] { return result::Error("root device " + result::quote(device) + " is not a plain partition"); };
  constexpr std::string_view dev = "/dev/";
  if (!device.starts_with(dev)) return refused();
  const std::string_view name = device.substr(dev.size());
  std::size_t end = name.size();
  while (end > 0 && digit(name[end - 1])) --end;
  const std::string_view number = name.substr(end);
  if (number.empty()) return refused();
  int partition = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), partition);
  if (ec != std::errc() || ptr != number.data() + number.size()) return refused();
  const std::string_view head = name.substr(0, end);
  // Disks whose partitions put a "p" before the number come first.
  if (head.size() > 1 && head.back() == 'p' && pPartDisk(head.substr(0, head.size() - 1)))
    return std::pair{std::string(dev) + std::string(head.substr(0, head.size() - 1)), partition};
  if (lowerLetters(head)) return std::pair{std::string(dev) + std::string(head), partition};
  return refused();
}

bool isNoChange(const std::optional<result::Error>& error, std::string_view output) {
  std::string text(output);
  if (error) {
    if (const auto* exit = error->as<provision::ExitError>()) text += exit->Output;
  }
  return trim(text).starts_with("NOCHANGE");
}

result::Status Grow(const task::Context& ctx, provision::CommandRunner& runner, Result& out) {
  auto found = runner.Run(ctx, "findmnt", {"-n", "-o", "SOURCE,FSTYPE", "/"});
  if (!found) return result::Error::context("findmnt", found.error());
  std::vector<std::string_view> fields;
  std::string_view rest = *found;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && blank(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !blank(rest[i])) ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  if (fields.size() != 2) return result::Error("findmnt: unexpected output " + result::quote(trim(*found)));
  out.Device = std::string(fields[0]);
  out.FSType = std::string(fields[1]);

  auto split = splitPartition(out.Device);
  if (!split) return split.error();
  out.ParentDisk = split->first;
  out.Partition = split->second;

  auto grown = runner.Run(ctx, "growpart", {out.ParentDisk, std::to_string(out.Partition)});
  if (grown) {
    out.Grown = trim(*grown).starts_with("CHANGED");
  } else if (!isNoChange(grown.error(), "")) {
    return result::Error::context("growpart", grown.error());
  }

  // The file system is grown whether or not the partition changed: an earlier start may have
  // grown the partition and stopped before this.
  result::Result<std::string> resized = std::string();
  if (out.FSType == "xfs") {
    resized = runner.Run(ctx, "xfs_growfs", {"/"});
  } else if (out.FSType == "ext2" || out.FSType == "ext3" || out.FSType == "ext4") {
    resized = runner.Run(ctx, "resize2fs", {out.Device});
  } else {
    return result::Error("cannot grow a " + result::quote(out.FSType) + " file system");
  }
  if (!resized) return result::Error::context("grow file system", resized.error());
  out.Resized = true;
  return {};
}

}  // namespace nimbar::guest::disk
