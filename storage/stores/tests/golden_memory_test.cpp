#include <gtest/gtest.h>

#include "kit/run/project.h"
#include "storage/rows/project_rows.h"
#include "storage/stores/golden_image_store.h"
#include "storage/stores/memory_store.h"
#include "storage/stores/tests/store_fixture.h"

namespace nimbar::storage {
namespace {

using namespace testing;

class Golden : public StoreTest {
 protected:
  void SetUp() override { addProject("p1"); }
  void addProject(const std::string& id) {
    Project p;
    p.id = id;
    p.path = "/work/" + id;
    p.name = id;
    write([&](Connection& c) { insertProject(c, p); });
  }
  int next_ = 0;
  CustomImage image(std::optional<std::string> tag = std::nullopt) {
    CustomImage i;
    char ulid[32];
    std::snprintf(ulid, sizeof ulid, "01HZX%021d", ++next_);
    i.id = *CustomImageID::fromRawValue(std::string("cimg_") + ulid);
    i.projectId = "p1";
    i.projectPath = "/work/p1";
    i.agentId = "codex";
    i.baseImageId = "base_x";
    i.tag = std::move(tag);
    i.digest = "d";
    i.path = "images/custom/" + i.id.rawValue();
    i.buildId = "build_x";
    i.minor = 77;  // ignored: the store numbers the image
    return i;
  }
  CustomImage insert(CustomImage i, CustomImageVersionMode mode, std::optional<std::int64_t> minor = std::nullopt) {
    return write([&](Connection& c) { return insertCustomImage(c, i, mode, minor); });
  }
};

TEST_F(Golden, VersionsSeriesAndTheCapacity) {
  using M = CustomImageVersionMode;
  const CustomImage first = insert(image("base"), M::new_);
  EXPECT_EQ(first.versionText(), "v0.0.1");
  EXPECT_EQ(insert(image(), M::new_).versionText(), "v0.1.0");
  const CustomImage edit = insert(image("dropped"), M::edit, 0);
  EXPECT_EQ(edit.versionText(), "v0.0.2");
  EXPECT_EQ(edit.tag, "base");
  EXPECT_EQ(read([&](Connection& c) { return customImage(c, edit.id); }), edit);
  EXPECT_EQ(errorOf([&] { insert(image("Bad"), M::edit, 0); }).code(), Code::configInvalid);
  const NimbarError noSeries = errorOf([&] { insert(image(), M::edit, 5); });
  EXPECT_EQ(noSeries.code(), Code::notFound);
  EXPECT_EQ(noSeries.message(), "The golden image series v0.5 does not exist.");
  EXPECT_EQ(errorOf([&] { insert(image(), M::edit); }).message(), "An edit of a golden image needs the version it starts from.");
  const NimbarError taken = errorOf([&] { insert(image("base"), M::new_); });
  EXPECT_EQ(taken.code(), Code::conflict);
  EXPECT_EQ(taken.message(), "Another golden image series of this project and agent has the tag base.");

  // The newest is the highest version, not the latest made.
  EXPECT_EQ(read([&](Connection& c) { return newestCustomImage(c, "p1", "codex", std::nullopt); })->versionText(), "v0.1.0");
  EXPECT_EQ(read([&](Connection& c) { return newestCustomImage(c, "p1", "codex", "base"); })->versionText(), "v0.0.2");
  EXPECT_EQ(errorOf([&] { read([&](Connection& c) { return newestCustomImage(c, "p1", "codex", "Bad"); }); }).code(),
            Code::configInvalid);

  while (read([&](Connection& c) { return customImages(c, "p1", "codex"); }).size() < 20) insert(image(), M::new_);
  // Twenty rows, one of them being deleted, still fill the pair; the limit wins over a missing version.
  write([&](Connection& c) { markCustomImageDeleting(c, first.id); });
  for (const std::optional<std::int64_t> minor : {std::optional<std::int64_t>(0), std::optional<std::int64_t>()}) {
    const NimbarError full = errorOf([&] { insert(image(), M::edit, minor); });
    EXPECT_EQ(full.code(), Code::capacity);
    EXPECT_EQ(full.message(), "This project and agent already have 20 golden images. Delete one before you create another.");
  }
}

TEST_F(Golden, TagsDeletionAndChoice) {
  using M = CustomImageVersionMode;
  const CustomImage a = insert(image("one"), M::new_);
  const CustomImage a2 = insert(image(), M::edit, 0);
  const CustomImage b = insert(image("two"), M::new_);
  write([&](Connection& c) { renameCustomImageTag(c, a2.id, std::string("one")); });  // its own tag again
  EXPECT_EQ(errorOf([&] { write([&](Connection& c) { renameCustomImageTag(c, a.id, std::string("two")); }); }).code(),
            Code::conflict);
  write([&](Connection& c) { renameCustomImageTag(c, a.id, std::string("")); });
  EXPECT_EQ(text("SELECT group_concat(coalesce(tag, '-')) FROM (SELECT tag FROM custom_images ORDER BY minor, patch)"),
            "-,-,two");

  // Two-step deletion: a ready row stays; a marked one goes; marking twice is fine.
  const NimbarError ready = errorOf([&] { write([&](Connection& c) { deleteCustomImageRow(c, b.id); }); });
  EXPECT_EQ(ready.code(), Code::invalidState);
  EXPECT_EQ(ready.message(), "The golden image " + b.id.rawValue() + " is not being deleted, so its row stays.");
  write([&](Connection& c) { markCustomImageDeleting(c, b.id); });
  write([&](Connection& c) { markCustomImageDeleting(c, b.id); });
  EXPECT_EQ(read([&](Connection& c) { return newestCustomImage(c, "p1", "codex", std::nullopt); })->id, a2.id);
  write([&](Connection& c) { deleteCustomImageRow(c, b.id); });
  EXPECT_EQ(errorOf([&] { write([&](Connection& c) { markCustomImageDeleting(c, b.id); }); }).message(),
            "The golden image " + b.id.rawValue() + " does not exist.");
  // The deleted series' minor is given again.
  EXPECT_EQ(insert(image(), M::new_).versionText(), "v0.1.0");

  EXPECT_EQ(read([&](Connection& c) { return customImageChoice(c, "p1", "codex"); }), CustomImageChoice::newest());
  write([&](Connection& c) { setCustomImageChoice(c, *CustomImageChoice::fromRawValue("tag:one"), "p1", "codex"); });
  write([&](Connection& c) { setCustomImageChoice(c, CustomImageChoice::none(), "p1", "codex"); });
  EXPECT_EQ(read([&](Connection& c) { return customImageChoice(c, "p1", "codex"); }), CustomImageChoice::none());
  write([&](Connection& c) { c.execute("UPDATE custom_image_choices SET choice = 'tag:Up'"); });
  EXPECT_EQ(errorOf([&] { read([&](Connection& c) { return customImageChoice(c, "p1", "codex"); }); }).message(),
            "A database row is damaged: column choice is not a choice.");
  write([&](Connection& c) { c.execute("UPDATE custom_images SET id = 'cimg_notaulid' WHERE id = ?", a.id.rawValue()); });
  EXPECT_EQ(errorOf([&] { read([&](Connection& c) { return customImages(c, "p1", "codex"); }); }).message(),
            "A database row is damaged: column id is not a cimg_ id.");
}

class Memory : public Golden {
 protected:
  MemoryLinkID link(char last) { return *MemoryLinkID::fromRawValue("mlink_01HZX" + std::string(20, '0') + last); }
  MemoryProposalRecord proposal(char last, const MemoryLinkID& linkId, const RunID& run, std::string project,
                                std::string agent, std::string text = "hello") {
    MemoryProposalRecord r;
    r.id = *MemoryProposalID::fromRawValue("mprop_01HZX" + std::string(20, '0') + last);
    r.linkId = linkId;
    r.runId = run;
    r.projectId = std::move(project);
    r.agentId = std::move(agent);
    r.path = "notes.md";
    r.text = std::move(text);
    r.textHash = "h";
    r.state = MemoryProposalState::approved;  // never stored: a new proposal is open
    r.previousText = "old";
    r.decidedAt = 5;
    r.createdAt = last;
    return r;
  }
};

TEST_F(Memory, MemberAgentAndPathRules) {
  addProject("p2");
  using M = MemoryLinkMember;
  struct Case {
    std::vector<M> members;
    std::string error;  // "" when accepted
  };
  std::vector<M> sixteen;
  std::vector<M> seventeen;
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back(M{"p1", "a" + std::to_string(i)});
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  const std::string count = "A memory link joins 2 to 16 pairs of project and agent.";
  const std::vector<Case> cases = {
      {{M{"p1", "*"}, M{"p1", "codex"}}, ""},
      {{M{"p1", "codex"}, M{"p1", "codex"}}, "A memory link names a pair twice."},
      {{M{"p1", "codex"}}, count},
      {sixteen, ""},
      {seventeen, count},
      {{M{"p1", "Codex"}, M{"p2", "x"}}, "A memory link names an agent id that is not valid."},
      {{M{"p1", ""}, M{"p2", "x"}}, "A memory link names an agent id that is not valid."},
      {{M{"p1", std::string(65, 'a')}, M{"p2", "x"}}, "A memory link names an agent id that is not valid."},
      {{M{"p1", std::string(64, 'a')}, M{"p2", "a.b_c-9"}}, ""},
      {{M{"p1", "x"}, M{"p9", "x"}}, "A memory link names a project that does not exist."},
  };
  std::size_t id = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    auto set = [&] { write([&](Connection& c) { setMemoryLink(c, link(ULID::alphabet[id]), k.members, 1); }); };
    if (k.error.empty()) {
      set();
    } else {
      EXPECT_EQ(errorOf(set).message(), k.error);
    }
    ++id;
  }
  struct PathCase {
    std::string path;
    bool valid;
  };
  for (const PathCase& p : std::vector<PathCase>{{"a.md", true}, {".md", false}, {".a.md", false}, {"a/b.md", false},
                                                  {"a.txt", false}, {"\xc3\xa9.md", false}, {std::string(125, 'a') + ".md", true},
                                                  {std::string(126, 'a') + ".md", false}}) {
    EXPECT_EQ(MemoryLinkLimits::isValidPath(p.path), p.valid) << p.path;
  }
}

TEST_F(Memory, ReplacingALinkDiscardsOnlyUncoveredOpenProposals) {
  addProject("pa");
  addProject("pb");
  addProject("pc");
  const RunID runB = runId('B');
  const RunID runA = runId('A');
  addRun(runB, RunState::completed, "pb", "claude-code");
  addRun(runA, RunState::completed, "pa", "codex");
  const MemoryLinkID id = link('M');
  write([&](Connection& c) { setMemoryLink(c, id, {{"pa", "codex"}, {"pb", "claude-code"}}, 10); });
  write([&](Connection& c) {
    insertMemoryProposal(c, proposal('1', id, runB, "pb", "claude-code"));
    insertMemoryProposal(c, proposal('2', id, runB, "pb", "claude-code"));
    insertMemoryProposal(c, proposal('3', id, runA, "pa", "codex"));
  });
  const MemoryProposalRecord stored = *read([&](Connection& c) { return memoryProposal(c, proposal('1', id, runB, "", "").id); });
  EXPECT_EQ(stored.state, MemoryProposalState::open);
  EXPECT_EQ(stored.previousText, std::nullopt);
  EXPECT_EQ(stored.decidedAt, std::nullopt);
  const MemoryProposalID two = proposal('2', id, runB, "", "").id;
  write([&](Connection& c) { setMemoryProposalState(c, two, MemoryProposalState::open, MemoryProposalState::approved, "was", 11); });
  // Two racing decisions: the second finds the proposal moved.
  const NimbarError lost = errorOf([&] {
    write([&](Connection& c) { setMemoryProposalState(c, two, MemoryProposalState::open, MemoryProposalState::discarded, std::nullopt, 12); });
  });
  EXPECT_EQ(lost.code(), Code::invalidState);
  EXPECT_EQ(lost.message(), "The memory proposal " + two.rawValue() + " is not open.");

  // (pb, claude-code) by (pb, *) keeps its proposals open; then by (pc, claude-code) discards them.
  write([&](Connection& c) { setMemoryLink(c, id, {{"pa", "codex"}, {"pb", "*"}}, 20); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_proposals WHERE state = 'open'"), 2);
  write([&](Connection& c) { setMemoryLink(c, id, {{"pa", "codex"}, {"pc", "claude-code"}}, 30); });
  EXPECT_EQ(text("SELECT group_concat(state || ':' || coalesce(decidedAt, '-'), ' ') FROM (SELECT * FROM memory_proposals ORDER BY id)"),
            "discarded:30 approved:11 open:-");
  EXPECT_EQ(text("SELECT group_concat(projectId || '/' || agentId || '@' || createdAt, ' ') FROM (SELECT * FROM memory_links ORDER BY projectId)"),
            "pa/codex@10 pc/claude-code@10");
  const MemoryLink current = *read([&](Connection& c) { return memoryLink(c, id); });
  EXPECT_TRUE(current.crossesProjects());
  EXPECT_EQ(current.createdAt, 10);
  EXPECT_EQ(read([&](Connection& c) { return memoryLinks(c, "pc", "claude-code"); }).size(), 1u);
  EXPECT_EQ(read([&](Connection& c) { return memoryLinks(c, "pc", "codex"); }).size(), 0u);

  // Deleting the link's last rows takes every proposal with it (the trigger).
  write([&](Connection& c) { deleteMemoryLink(c, id); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_proposals"), 0);
  EXPECT_EQ(errorOf([&] { write([&](Connection& c) { deleteMemoryLink(c, id); }); }).message(),
            "The memory link " + id.rawValue() + " does not exist.");
}

TEST_F(Memory, ProposalChecksAndDamagedRows) {
  addProject("pa");
  const RunID run = runId('A');
  addRun(run, RunState::completed, "pa", "codex");
  const MemoryLinkID id = link('M');
  write([&](Connection& c) { setMemoryLink(c, id, {{"pa", "claude-code"}, {"p1", "*"}}, 10); });
  struct Case {
    MemoryProposalRecord record;
    std::string error;
  };
  MemoryProposalRecord badPath = proposal('1', id, run, "pa", "codex");
  badPath.path = "../x.md";
  const std::vector<Case> cases = {
      {badPath, "A memory proposal names a file that is not valid."},
      {proposal('2', id, run, "pa", "codex", std::string(65'537, 'x')), "A memory proposal is larger than 64 KiB."},
      {proposal('3', link('Z'), run, "pa", "codex"), "The memory link " + link('Z').rawValue() + " does not exist."},
      {proposal('4', id, runId('Z'), "pa", "codex"), "The run " + runId('Z').rawValue() + " does not exist."},
      {proposal('5', id, run, "pa", "codex"), "The run is not a member of the memory link " + id.rawValue() + "."},
      {proposal('6', id, run, "p1", "codex"), "The run is not a member of the memory link " + id.rawValue() + "."},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(errorOf([&] { write([&](Connection& c) { insertMemoryProposal(c, k.record); }); }).message(), k.error);
  }
  write([&](Connection& c) { setMemoryLink(c, id, {{"pa", "*"}, {"p1", "*"}}, 10); });
  write([&](Connection& c) { insertMemoryProposal(c, proposal('7', id, run, "pa", "codex", std::string(65'536, 'x'))); });
  EXPECT_EQ(read([&](Connection& c) { return memoryProposals(c, std::nullopt, MemoryProposalState::open); }).size(), 1u);

  // The run's deletion cascades into its proposals.
  write([&](Connection& c) { c.execute("DELETE FROM runs WHERE id = ?", run.rawValue()); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_proposals"), 0);

  write([&](Connection& c) {
    c.execute("INSERT INTO memory_links (linkId, projectId, agentId, createdAt) VALUES ('mlink_bad', 'pa', 'x', 1)");
  });
  EXPECT_EQ(errorOf([&] { read([&](Connection& c) { return memoryLinks(c); }); }).message(),
            "A database row is damaged: column linkId is not an id.");
  write([&](Connection& c) {
    c.execute("DELETE FROM memory_links WHERE linkId = 'mlink_bad'");
  });
  addRun(runId('B'), RunState::completed, "pa", "codex");
  write([&](Connection& c) {
    c.execute(
        "INSERT INTO memory_proposals VALUES ('mprop_bad', ?, ?, 'pa', 'codex', 'a.md', '', 't', 'h', 0, 'open', NULL, 1, NULL)",
        id.rawValue(), runId('B').rawValue());
  });
  EXPECT_EQ(errorOf([&] { read([&](Connection& c) { return memoryProposals(c, std::nullopt, std::nullopt); }); }).message(),
            "A database row is damaged: column id is not an id.");
}

}  // namespace
}  // namespace nimbar::storage
