#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <limits>

#include "storage/rows/image_rows.h"
#include "storage/stores/image_lines.h"
#include "storage/stores/tests/store_fixture.h"
#include "storage/stores/vm_queries.h"

namespace nimbar::storage {
namespace {

using namespace testing;
using ImageLines = StoreTest;
using VMs = StoreTest;

Image makeImage(std::string id, const ImageLine& line, std::int64_t version, ImageState state, bool current,
                std::string key = "k") {
  Image i;
  i.id = std::move(id);
  i.kind = line.kind;
  i.projectId = line.projectId;
  i.agentId = line.agentId;
  i.baseDefinition = line.baseDefinition;
  i.guest = line.guest;
  i.version = version;
  i.imageKey = std::move(key);
  i.state = state;
  i.current = current;
  i.path = "/i";
  return i;
}

TEST_F(ImageLines, LinesSelectOnlyTheirOwnRowsComparedWithIs) {
  const ImageLine base = ImageLine::base("debian", "codex", GuestOS::linux);
  const ImageLine baseMac = ImageLine::base("debian", "codex", GuestOS::macos);
  const ImageLine project = ImageLine::project("p1", "codex", GuestOS::linux);
  write([&](Connection& c) {
    c.insert(imageRows, makeImage("base_1", base, 1, ImageState::superseded, false));
    c.insert(imageRows, makeImage("base_2", base, 2, ImageState::ready, true));
    c.insert(imageRows, makeImage("base_3", base, 3, ImageState::deleting, false));
    c.insert(imageRows, makeImage("base_m", baseMac, 1, ImageState::ready, true));
    c.insert(imageRows, makeImage("img_1", project, 1, ImageState::ready, false, "other"));
  });
  auto ids = [](const std::vector<Image>& is) {
    std::string out;
    for (const Image& i : is) out += i.id + " ";
    return out;
  };
  EXPECT_EQ(ids(read([&](Connection& c) { return images(c, base); })), "base_3 base_2 base_1 ");
  EXPECT_EQ(ids(read([&](Connection& c) { return images(c, project); })), "img_1 ");
  EXPECT_EQ(read([&](Connection& c) { return currentImage(c, base); })->id, "base_2");
  EXPECT_EQ(read([&](Connection& c) { return currentImage(c, project); }), std::nullopt);
  EXPECT_EQ(read([&](Connection& c) { return nextImageVersion(c, base); }), 4);
  EXPECT_EQ(read([&](Connection& c) { return nextImageVersion(c, ImageLine::project("p2", "codex", GuestOS::linux)); }), 1);
  EXPECT_EQ(ids(read([&](Connection& c) { return reusableImages(c, "k", base); })), "base_2 base_1 ");
  EXPECT_EQ(ids(read([&](Connection& c) { return reusableImages(c, "k", project); })), "");
  EXPECT_EQ(ImageLine::of(*read([&](Connection& c) { return image(c, "base_m"); })), baseMac);
}

TEST_F(ImageLines, ActivationKeepsOneCurrentVersionPerLine) {
  const ImageLine line = ImageLine::project("p1", "codex", GuestOS::linux);
  const ImageLine other = ImageLine::project("p1", "codex", GuestOS::macos);
  write([&](Connection& c) {
    c.insert(imageRows, makeImage("img_1", line, 1, ImageState::superseded, false));
    c.insert(imageRows, makeImage("img_2", line, 2, ImageState::ready, true));
    c.insert(imageRows, makeImage("img_3", line, 3, ImageState::deleting, false));
    c.insert(imageRows, makeImage("img_m", other, 1, ImageState::ready, true));
  });
  auto states = [&] {
    return text("SELECT group_concat(id || ':' || state || ':' || current, ' ') FROM (SELECT * FROM images ORDER BY id)");
  };
  write([&](Connection& c) { activateImage(c, "img_2"); });
  EXPECT_EQ(states(), "img_1:superseded:0 img_2:ready:1 img_3:deleting:0 img_m:ready:1");
  write([&](Connection& c) { activateImage(c, "img_1"); });
  EXPECT_EQ(states(), "img_1:ready:1 img_2:superseded:0 img_3:deleting:0 img_m:ready:1");

  const NimbarError deleting = errorOf([&] { write([&](Connection& c) { activateImage(c, "img_3"); }); });
  EXPECT_EQ(deleting.code(), Code::invalidState);
  EXPECT_EQ(deleting.message(), "The image img_3 is deleting, so it cannot become current.");
  const NimbarError missing = errorOf([&] { write([&](Connection& c) { activateImage(c, "img_9"); }); });
  EXPECT_EQ(missing.code(), Code::notFound);
  EXPECT_EQ(missing.message(), "The image img_9 does not exist.");
  // A failing step between the updates leaves the first one undone with the write.
  EXPECT_THROW(write([&](Connection& c) { activateImage(c, "img_2", [] { throw std::runtime_error("step"); }); }),
               std::runtime_error);
  EXPECT_EQ(states(), "img_1:ready:1 img_2:superseded:0 img_3:deleting:0 img_m:ready:1");
}

TEST_F(ImageLines, BuildOrderPutsUnstartedBuildsFirstByStateAndLastByLine) {
  auto build = [](std::string id, BuildState state, std::optional<std::int64_t> started, std::string agent = "codex") {
    ImageBuild b;
    b.id = std::move(id);
    b.kind = ImageKind::base;
    b.agentId = std::move(agent);
    b.baseDefinition = "debian";
    b.trigger = BuildTrigger::manual;
    b.state = state;
    b.startedAt = started;
    return b;
  };
  write([&](Connection& c) {
    c.insert(imageBuildRows, build("build_b", BuildState::running, 5));
    c.insert(imageBuildRows, build("build_a", BuildState::running, std::nullopt));
    c.insert(imageBuildRows, build("build_c", BuildState::running, 5));
    c.insert(imageBuildRows, build("build_d", BuildState::failed, 9, "claude-code"));
  });
  auto ids = [](const std::vector<ImageBuild>& bs) {
    std::string out;
    for (const ImageBuild& b : bs) out += b.id + " ";
    return out;
  };
  EXPECT_EQ(ids(read([&](Connection& c) { return runningImageBuilds(c); })), "build_a build_b build_c ");
  // Builds have no guest: both guests of a base line see the same builds.
  EXPECT_EQ(ids(read([&](Connection& c) { return imageBuilds(c, ImageLine::base("debian", "codex", GuestOS::macos)); })),
            "build_c build_b build_a ");
  EXPECT_EQ(read([&](Connection& c) { return imageBuild(c, "build_d"); })->state, BuildState::failed);
}

TEST_F(VMs, CounterCases) {
  struct Case {
    const char* name;
    std::optional<std::string> counter;
    std::vector<std::string> rows;
    std::string expected;  // the id, or the error message
  };
  const std::string notNumber = "The VM counter in the database holds \"%\", which is not a number.";
  auto bad = [&](const std::string& t) { return std::string(notNumber).replace(notNumber.find('%'), 1, t); };
  const std::vector<Case> cases = {
      {"empty", std::nullopt, {}, "vm-001"},
      {"higher rows lift the counter", "7", {"vm-012", "vm-003"}, "vm-013"},
      {"counter above the rows", "20", {"vm-005"}, "vm-021"},
      {"lost counter row", std::nullopt, {"vm-041"}, "vm-042"},
      {"ids that do not read", "2", {"vm-7", "vm-0042"}, "vm-003"},
      {"999 gives the 1000th", "999", {}, "vm-1000"},
      {"text", "abc", {}, bad("abc")},
      {"negative", "-3", {}, bad("-3")},
      {"beyond 64 bits", "99999999999999999999", {}, bad("99999999999999999999")},
      {"at the limit", std::to_string(std::numeric_limits<std::int64_t>::max()), {}, "The VM counter overflowed."},
      {"a row at the limit", std::nullopt, {"vm-" + std::to_string(std::numeric_limits<std::int64_t>::max())},
       "The VM counter overflowed."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write([&](Connection& c) {
      c.execute("DELETE FROM app_state");
      c.execute("DELETE FROM vms");
      if (k.counter) c.execute("INSERT INTO app_state (key, value) VALUES ('vmCounter', ?)", *k.counter);
      for (const std::string& id : k.rows) {
        c.execute("INSERT INTO vms (id, kind, guest, profile, state, createdAt) VALUES (?, 'run', 'linux', 'null', 'stopped', 0)", id);
      }
    });
    const std::string before = text("SELECT value FROM app_state");
    if (k.expected.starts_with("vm-")) {
      EXPECT_EQ(write([&](Connection& c) { return allocateVMID(c); }).rawValue(), k.expected);
      EXPECT_EQ(text("SELECT value FROM app_state WHERE key = 'vmCounter'"), k.expected.substr(3).erase(0, k.expected.substr(3).find_first_not_of('0')));
    } else {
      const NimbarError e = errorOf([&] { write([&](Connection& c) { return allocateVMID(c); }); });
      EXPECT_EQ(e.code(), Code::internal);
      EXPECT_EQ(e.message(), k.expected);
      EXPECT_EQ(text("SELECT value FROM app_state"), before);
    }
  }
}

TEST_F(VMs, AllocatorNeverGoesBackAfterRowsAreDeleted) {
  VMIDAllocator allocator(db);
  asio::io_context io;
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) got.push_back((co_await allocator.next()).rawValue());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"vm-001", "vm-002", "vm-003"}));
  write([](Connection& c) { deleteVM(c, VMID("vm-002")); });  // a missing row is no error
  EXPECT_EQ(write([](Connection& c) { return allocateVMID(c); }).rawValue(), "vm-004");
}

TEST_F(VMs, QueriesAndUpdates) {
  auto add = [&](const char* id, VMState state, std::int64_t created, std::optional<std::int64_t> deleteAfter) {
    VM v;
    v.id = VMID(id);
    v.state = state;
    v.createdAt = created;
    v.deleteAfter = deleteAfter;
    write([&](Connection& c) { c.insert(vmRows, v); });
  };
  add("vm-004", VMState::stopped, 1, std::nullopt);
  add("vm-003", VMState::stopped, 2, 10);
  add("vm-002", VMState::running, 2, std::nullopt);
  add("vm-001", VMState::warm, 3, std::nullopt);
  add("vm-005", VMState::stopped, 0, 9);
  auto ids = [](const std::vector<VM>& vs) {
    std::string out;
    for (const VM& v : vs) out += v.id.rawValue() + " ";
    return out;
  };
  EXPECT_EQ(ids(read([](Connection& c) { return vmsLeftRunning(c); })), "vm-002 vm-001 ");
  EXPECT_EQ(ids(read([](Connection& c) { return vms(c, VMState::stopped); })), "vm-005 vm-004 vm-003 ");
  EXPECT_EQ(ids(read([](Connection& c) { return vmsDue(c, 10); })), "vm-005 vm-003 ");
  EXPECT_EQ(ids(read([](Connection& c) { return vmsDue(c, 9); })), "vm-005 ");

  write([](Connection& c) { updateVM(c, VMID("vm-002"), VMState::stopped, std::nullopt, 7, 8); });
  write([](Connection& c) { updateVM(c, VMID("vm-002"), VMState::stopped, 1, std::nullopt, std::nullopt); });
  const VM v = *read([](Connection& c) { return vm(c, VMID("vm-002")); });
  EXPECT_EQ(v.startedAt, 1);
  EXPECT_EQ(v.stoppedAt, 7);
  EXPECT_EQ(v.deleteAfter, 8);
  const NimbarError e = errorOf([&] { write([](Connection& c) { updateVM(c, VMID("vm-404"), VMState::running, 1, 1, 1); }); });
  EXPECT_EQ(e.code(), Code::notFound);
  EXPECT_EQ(e.message(), "The VM vm-404 does not exist.");
}

}  // namespace
}  // namespace nimbar::storage
