#include "daemon/nimbard/agentstate/memory_proposals.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

#include "kit/foundation/testing.h"
#include "kit/run/project.h"
#include "storage/folder/testing.h"
#include "storage/rows/project_rows.h"
#include "storage/schema/nimbar_database.h"
#include "storage/stores/run_queries.h"

namespace nimbar::agentstate {
namespace {

using storage::Connection;
using storage::MemoryLinkID;
using storage::MemoryProposalID;
using storage::MemoryProposalRecord;
using State = storage::MemoryProposalState;
using Decision = MemoryProposalDecision;
using Code = NimbarError::Code;

MemoryLinkID link(char last) { return *MemoryLinkID::fromRawValue("mlink_01HZX" + std::string(20, '0') + last); }
RunID runId(char last) { return *RunID::fromRawValue("run_01HZX" + std::string(20, '0') + last); }

AgentStateMemoryFile file(std::string path, std::string bytes, std::uint64_t size = 0) {
  AgentStateMemoryFile f;
  f.path = std::move(path);
  f.sizeBytes = size ? size : bytes.size();
  f.bytes = std::move(bytes);
  return f;
}

class Proposals : public ::testing::Test {
 protected:
  storage::testing::TempFolder tmp;
  storage::DataFolder folder = storage::DataFolder::open("/nonexistent-home", (tmp / "data").string(), std::nullopt);
  storage::NimbarDatabase db{folder};
  asio::thread_pool threads{2};
  std::int64_t clock = 1000;
  MemoryNotebookStore notebooks{folder.root().string()};
  MemoryProposals keeper{threads.get_executor(), db, notebooks, [this] { return clock; }};

  template <class Body>
  auto write(Body body) {
    return db.pool().writeSync(std::move(body));
  }

  void SetUp() override {
    for (const char* p : {"pa", "pb"}) {
      Project project;
      project.id = p;
      project.path = std::string("/work/") + p;
      project.name = p;
      write([&](Connection& c) { storage::insertProject(c, project); });
    }
    addRun(runId('1'), "pa", "claude-code");
    write([](Connection& c) { storage::setMemoryLink(c, link('A'), {{"pa", "claude-code"}, {"pb", "*"}}, 10); });
  }
  void TearDown() override {
    threads.join();
    db.close();
  }

  void addRun(const RunID& id, std::string project, std::string agent) {
    nimbar::Run r;
    r.id = id;
    r.projectId = std::move(project);
    r.agentId = std::move(agent);
    r.state = RunState::completed;
    r.cwd = "/work";
    write([&](Connection& c) { storage::insertRun(c, r); });
  }

  template <class T>
  T await(asio::awaitable<T> work) {
    return asio::co_spawn(threads, std::move(work), asio::use_future).get();
  }
  MemoryProposals::Offered offer(std::vector<AgentStateMemoryFile> files, const RunID& run = runId('1')) {
    return await(keeper.offer(run, std::move(files)));
  }
  State decide(const MemoryProposalRecord& p, Decision d, bool confirm = false) {
    return await(keeper.decide(p.id, d, p.textHash, p.baseHash, confirm));
  }
  NimbarError failure(const std::function<void()>& f) { return nimbar::testing::errorOf(f); }
  // The text of any exception; the access layer's own errors are not NimbarError.
  std::string anyFailure(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::optional<std::string> notebook(std::string_view name, char l = 'A') { return notebooks.read(link(l), name); }
};

TEST(MemoryProposalNames, NotebookNameOfAPath) {
  for (const auto& [path, name] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"/home/a/.claude/CLAUDE.md", "CLAUDE.md"},
           {"memory/a.md", "a.md"},
           {"x/notes.md/", "notes.md"},
           {"notes.txt", std::nullopt},
           {".hidden.md", std::nullopt},
           {"a b.md", std::nullopt},
           {std::string(126, 'a') + ".md", std::nullopt},
           {std::string(125, 'a') + ".md", std::string(125, 'a') + ".md"},
           {"///", std::nullopt},
           {"", std::nullopt}}) {
    EXPECT_EQ(MemoryProposals::notebookName(path), name) << path;
  }
}

TEST_F(Proposals, OfferMakesOneProposalPerLinkAndNotesWhatItSkips) {
  write([](Connection& c) { storage::setMemoryLink(c, link('B'), {{"pa", "*"}, {"pb", "codex"}}, 20); });
  notebooks.write(link('B'), "CLAUDE.md", "old\n");
  const auto offered = offer({file("a/bad name.md", "x"), file("deep/CLAUDE.md", "new\n"),
                              file("/home/x/big.md", std::string(10, 'x'), 70000), file("same.md", "")});
  ASSERT_EQ(offered.proposals.size(), 4u);
  EXPECT_EQ(offered.notes, (std::vector<std::string>{
                               "A memory file has a name a notebook cannot hold; it is not offered.",
                               "The memory file big.md is larger than 64 KiB; it is not offered.",
                           }));
  const auto& a = offered.proposals[0];
  const auto& b = offered.proposals[1];
  EXPECT_EQ(a.linkId, link('A'));
  EXPECT_EQ(b.linkId, link('B'));
  EXPECT_EQ(a.path, "CLAUDE.md");
  EXPECT_EQ(a.baseHash, "");
  EXPECT_EQ(b.baseHash, MemoryText::hash("old\n"));
  EXPECT_EQ(a.textHash, MemoryText::hash("new\n"));
  EXPECT_EQ(a.runId, runId('1'));
  EXPECT_EQ(a.projectId, "pa");
  EXPECT_EQ(a.state, State::open);
  EXPECT_EQ(a.createdAt, 1000);
  EXPECT_LT(a.id.rawValue(), b.id.rawValue());
  // An empty memory file proposes an empty notebook file where there is none...
  EXPECT_EQ(offered.proposals[2].path, "same.md");
  EXPECT_EQ(offered.proposals[2].text, "");
  EXPECT_EQ(offered.proposals[3].linkId, link('B'));
  // ...and nothing where the file exists and is empty.
  notebooks.write(link('A'), "empty.md", "");
  const auto onlyB = offer({file("empty.md", "")}).proposals;
  ASSERT_EQ(onlyB.size(), 1u);
  EXPECT_EQ(onlyB[0].linkId, link('B'));

  // Offering again proposes nothing new while the first proposals are open.
  EXPECT_TRUE(offer({file("CLAUDE.md", "new\n")}).proposals.empty());
  // The same text in another normal form equals the file's text: nothing is proposed.
  notebooks.write(link('A'), "nfc.md", "caf\xc3\xa9");
  const auto nfc = offer({file("nfc.md", "cafe\xcc\x81")}).proposals;
  ASSERT_EQ(nfc.size(), 1u);
  EXPECT_EQ(nfc[0].linkId, link('B'));

  EXPECT_EQ(failure([&] { offer({}, runId('9')); }).message(), "The run " + runId('9').rawValue() + " does not exist.");
}

TEST_F(Proposals, OfferWithoutLinksGivesOnlyNotes) {
  addRun(runId('2'), "pb", "codex");
  write([](Connection& c) { storage::deleteMemoryLink(c, link('A')); });
  const auto offered = offer({file("a.md", "x"), file("b.txt", "y")}, runId('2'));
  EXPECT_TRUE(offered.proposals.empty());
  EXPECT_EQ(offered.notes.size(), 1u);
}

TEST_F(Proposals, ApproveDiscardAndUndoFollowTheStateTable) {
  notebooks.write(link('A'), "CLAUDE.md", "before\n");
  auto p = offer({file("CLAUDE.md", "after\n")}).proposals.at(0);

  // Wrong hashes, or a file changed since, refuse and write nothing.
  const std::string conflict = "The proposal or its notebook changed since it was shown. Look at it again.";
  auto wrong = p;
  wrong.textHash = MemoryText::hash("x");
  EXPECT_EQ(failure([&] { decide(wrong, Decision::approve); }).message(), conflict);
  wrong = p;
  wrong.baseHash = "";
  EXPECT_EQ(failure([&] { decide(wrong, Decision::approve); }).code(), Code::conflict);
  EXPECT_EQ(notebook("CLAUDE.md"), "before\n");

  clock = 2000;
  EXPECT_EQ(decide(p, Decision::approve), State::approved);
  EXPECT_EQ(notebook("CLAUDE.md"), "after\n");
  auto stored = *db.pool().readSync([&](Connection& c) { return storage::memoryProposal(c, p.id); });
  EXPECT_EQ(stored.previousText, "before\n");
  EXPECT_EQ(stored.decidedAt, 2000);
  EXPECT_EQ(failure([&] { decide(p, Decision::approve); }).message(),
            "The memory proposal " + p.id.rawValue() + " is approved, so it cannot be changed that way.");
  // The notebook already holds the text: a new offer makes nothing.
  EXPECT_TRUE(offer({file("CLAUDE.md", "after\n")}).proposals.empty());

  EXPECT_EQ(decide(p, Decision::undo), State::open);
  EXPECT_EQ(notebook("CLAUDE.md"), "before\n");
  stored = *db.pool().readSync([&](Connection& c) { return storage::memoryProposal(c, p.id); });
  EXPECT_EQ(stored.previousText, std::nullopt);
  EXPECT_EQ(stored.decidedAt, std::nullopt);
  EXPECT_EQ(failure([&] { decide(p, Decision::undo); }).message(),
            "The memory proposal " + p.id.rawValue() + " is open, so it cannot be changed that way.");

  // Approved again, then edited by hand: undo refuses.
  EXPECT_EQ(decide(p, Decision::approve), State::approved);
  notebooks.write(link('A'), "CLAUDE.md", "edited\n");
  EXPECT_EQ(failure([&] { decide(p, Decision::undo); }).code(), Code::conflict);
  EXPECT_EQ(notebook("CLAUDE.md"), "edited\n");

  // Discard and its undo leave the notebook alone; discard works after the link lost the pair.
  auto q = offer({file("other.md", "q\n")}).proposals.at(0);
  write([](Connection& c) { storage::setMemoryLink(c, link('A'), {{"pb", "*"}, {"pa", "claude-code"}}, 10); });
  EXPECT_EQ(decide(q, Decision::discard), State::discarded);
  EXPECT_EQ(notebook("other.md"), std::nullopt);
  EXPECT_EQ(decide(q, Decision::undo), State::open);
  auto discardWrong = q;
  discardWrong.textHash = "";
  EXPECT_EQ(failure([&] { decide(discardWrong, Decision::discard); }).code(), Code::conflict);
  // An approval that made the file is undone by removing it.
  EXPECT_EQ(decide(q, Decision::approve), State::approved);
  EXPECT_EQ(notebook("other.md"), "q\n");
  EXPECT_EQ(decide(q, Decision::undo), State::open);
  EXPECT_EQ(notebook("other.md"), std::nullopt);

  const auto missing = MemoryProposalID(ULID());
  EXPECT_EQ(failure([&] { await(keeper.decide(missing, Decision::discard, "", "", false)); }).message(),
            "The memory proposal " + missing.rawValue() + " does not exist.");
}

TEST_F(Proposals, MembershipTokenLikeTextAndAFileMadeSinceTheOffer) {
  auto p = offer({file("keys.md", "token sk-ant-api03-" + std::string(40, 'x') + "\n")}).proposals.at(0);
  EXPECT_TRUE(p.tokenLike);
  const auto refused = failure([&] { decide(p, Decision::approve); });
  EXPECT_EQ(refused.code(), Code::shareRefused);
  EXPECT_EQ(refused.message(), "The proposal looks like it holds a secret. Confirm it a second time.");
  EXPECT_EQ(notebook("keys.md"), std::nullopt);
  EXPECT_EQ(decide(p, Decision::approve, true), State::approved);

  auto q = offer({file("late.md", "x\n")}).proposals.at(0);
  EXPECT_EQ(q.baseHash, "");
  notebooks.write(link('A'), "late.md", "made meanwhile\n");
  EXPECT_EQ(failure([&] { decide(q, Decision::approve); }).code(), Code::conflict);

  write([](Connection& c) { storage::setMemoryLink(c, link('A'), {{"pb", "claude-code"}, {"pb", "codex"}}, 10); });
  const auto gone = failure([&] { decide(p, Decision::undo); });
  EXPECT_EQ(gone.code(), Code::shareRefused);
  EXPECT_EQ(gone.message(), "The proposal's project and agent are no longer in the memory link.");
}

TEST_F(Proposals, AFailedStateMovePutsTheFileBack) {
  notebooks.write(link('A'), "CLAUDE.md", "before\n");
  auto p = offer({file("CLAUDE.md", "after\n")}).proposals.at(0);
  auto fresh = offer({file("fresh.md", "f\n")}).proposals.at(0);
  write([](Connection& c) {
    c.executeScript(
        "CREATE TRIGGER refuse_moves BEFORE UPDATE ON memory_proposals BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  });
  EXPECT_NE(anyFailure([&] { decide(p, Decision::approve); }).find("injected"), std::string::npos);
  EXPECT_EQ(notebook("CLAUDE.md"), "before\n");
  EXPECT_NE(anyFailure([&] { decide(fresh, Decision::approve); }).find("injected"), std::string::npos);
  EXPECT_EQ(notebook("fresh.md"), std::nullopt);
  const auto stored = *db.pool().readSync([&](Connection& c) { return storage::memoryProposal(c, p.id); });
  EXPECT_EQ(stored.state, State::open);

  write([](Connection& c) { c.executeScript("DROP TRIGGER refuse_moves;"); });
  EXPECT_EQ(decide(p, Decision::approve), State::approved);
  write([](Connection& c) {
    c.executeScript(
        "CREATE TRIGGER refuse_moves BEFORE UPDATE ON memory_proposals BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  });
  EXPECT_NE(anyFailure([&] { decide(p, Decision::undo); }).find("injected"), std::string::npos);
  EXPECT_EQ(notebook("CLAUDE.md"), "after\n");
}

TEST_F(Proposals, TwoConcurrentApprovalsForOneFileLetOneWin) {
  notebooks.write(link('A'), "CLAUDE.md", "before\n");
  const auto p = offer({file("CLAUDE.md", "mine\n")}).proposals.at(0);
  const auto q = offer({file("x/CLAUDE.md", "theirs\n")}).proposals.at(0);
  auto first = asio::co_spawn(threads, keeper.decide(p.id, Decision::approve, p.textHash, p.baseHash, false),
                              asio::use_future);
  auto second = asio::co_spawn(threads, keeper.decide(q.id, Decision::approve, q.textHash, q.baseHash, false),
                               asio::use_future);
  std::vector<const MemoryProposalRecord*> winners;
  for (const auto& [f, record] : {std::pair{&first, &p}, std::pair{&second, &q}}) {
    try {
      EXPECT_EQ(f->get(), State::approved);
      winners.push_back(record);
    } catch (const NimbarError& e) {
      // Both were offered against "before"; the loser meets the winner's file.
      EXPECT_EQ(e.code(), Code::conflict) << e.message();
    }
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(notebook("CLAUDE.md"), winners[0]->text);
  const auto stored = *db.pool().readSync([&](Connection& c) { return storage::memoryProposal(c, winners[0]->id); });
  EXPECT_EQ(stored.state, State::approved);
  EXPECT_EQ(stored.previousText, "before\n");
}

TEST_F(Proposals, OneKeeperSerialisesTwoApprovalsOfOneProposal) {
  const auto p = offer({file("CLAUDE.md", "mine\n")}).proposals.at(0);
  auto first = asio::co_spawn(threads, keeper.decide(p.id, Decision::approve, p.textHash, p.baseHash, false),
                              asio::use_future);
  auto second = asio::co_spawn(threads, keeper.decide(p.id, Decision::approve, p.textHash, p.baseHash, false),
                               asio::use_future);
  int won = 0;
  for (auto* f : {&first, &second}) {
    try {
      EXPECT_EQ(f->get(), State::approved);
      ++won;
    } catch (const NimbarError& e) {
      // The loser meets the new file (conflict) or the new state (invalidState).
      EXPECT_TRUE(e.code() == Code::conflict || e.code() == Code::invalidState) << e.message();
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(notebook("CLAUDE.md"), "mine\n");
  const auto stored = *db.pool().readSync([&](Connection& c) { return storage::memoryProposal(c, p.id); });
  EXPECT_EQ(stored.state, State::approved);
  EXPECT_EQ(stored.previousText, std::nullopt);
}

}  // namespace
}  // namespace nimbar::agentstate
