/*
 * These tests pin the rules by which a workflow snapshot is created, stored, hashed and moved from
 * state to state. New builds the snapshot, Understand stores a brief or asks questions, Apply
 * carries out user commands, and Finish appends an artifact while the snapshot is working.
 * ScopeHash ties these steps together, since a grant holds the hash that was authorised and Finish
 * refuses once the scope no longer matches it. Most refusals are checked twice: by error code, and
 * by comparing the snapshot with a copy taken before the call. An empty code stands for success.
 */
#include "workflow/workflow.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/codec.h"
#include "base/text.h"
#include "workflow/scenes.h"
#include "workflow/testutil.h"

namespace zek::workflow {
namespace {

using testing::Code;
using testing::Src;
using testing::Started;
using testing::TestBinding;

// ------------------------------------------------------------------ New

TEST(New, RefusesWhatIsOutOfBounds) {
  // The size limit covers the goal and the source contents together. With this goal of 10000
  // bytes, a source of 55536 bytes gives exactly 65536 and passes, while 55537 gives 65537 and is
  // refused. The path is not counted, or the first of the two would fail as well.
  const std::string goal10k(10000, 'g');
  // Limits are tested as pairs, the last value that passes beside the first that fails, so a bound
  // that moves by one byte breaks a case. The blank goal includes U+00A0 and U+3000, so a check
  // for ASCII blanks alone would not do.
  struct Case {
    std::string name;
    std::string task_id, scene, goal;
    json::List<writegate::Snapshot> sources;
    bool ok;
  } cases[] = {
      {"plain", "t", "coding", "goal", {}, true},
      {"every scene", "t", "video", "goal", json::List<writegate::Snapshot>::Empty(), true},
      {"empty task id", "", "coding", "goal", {}, false},
      {"unknown scene", "t", "Coding", "goal", {}, false},
      {"blank goal", "t", "coding", " \t\u00a0\u3000", {}, false},
      {"goal of 16000 bytes", "t", "coding", std::string(16000, 'g'), {}, true},
      {"goal of 16001 bytes", "t", "coding", std::string(16001, 'g'), {}, false},
      {"absent with empty content", "t", "coding", "goal", {{"new.txt", "absent", ""}}, true},
      {"absent with content", "t", "coding", "goal", {{"new.txt", "absent", "x"}}, false},
      {"wrong hash", "t", "coding", "goal", {{"a.txt", writegate::ContentHash("y"), "x"}}, false},
      {"upper-case hash",
       "t",
       "coding",
       "goal",
       {{"a.txt", "2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881", "x"}},
       false},
      {"invalid path", "t", "coding", "goal", {Src("../a.txt", "x")}, false},
      {"paths differing in case", "t", "coding", "goal", {Src("Doc.md", "x"), Src("doc.md", "y")}, false},
      {"two paths", "t", "coding", "goal", {Src("a.md", "x"), Src("b.md", "y")}, true},
      {"65536 in all", "t", "coding", goal10k, {Src("a.txt", std::string(55536, 'x'))}, true},
      {"65537 in all", "t", "coding", goal10k, {Src("a.txt", std::string(55537, 'x'))}, false},
  };
  for (const auto& c : cases) {
    auto s = New(c.task_id, c.scene, c.goal, "/p", TestBinding(), c.sources);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    // The error may be read only when there is no value. Fail turns it into the result type that
    // Code takes.
    if (!s) {
      EXPECT_EQ(Code(Fail(s.error())), "P2_INVALID") << c.name;
    }
  }

  // The limit of 16 sources is tested with distinct paths, so a refusal can only come from the
  // count.
  json::List<writegate::Snapshot> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) {
    (i < 16 ? sixteen : seventeen).push_back(Src("f" + std::to_string(i) + ".txt", "x"));
  }
  // The loop put only f16.txt into this list. Inserting the other sixteen in front gives f0.txt to
  // f16.txt, in order and without duplicates.
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  EXPECT_TRUE(New("t", "coding", "goal", "/p", TestBinding(), sixteen));
  EXPECT_FALSE(New("t", "coding", "goal", "/p", TestBinding(), seventeen));
}

TEST(New, WritesTheStoredForm) {
  // The default binding and the empty source list keep the expected text free of values that come
  // from the test helpers.
  auto s = New("task-1", "coding", "Goal", "/p", provider::Binding{}, json::List<writegate::Snapshot>::Empty());
  ASSERT_TRUE(s);
  // The whole text is compared, so member order counts as well as the values. Lists that were
  // never set are written as null, while questions, sources and artifacts start as []. The absent
  // grant is left out altogether.
  EXPECT_EQ(json::Write(*s),
            R"({"protocol":0,"scope":{"models":null,"checks":null,"media":null,"mailAccount":"","mailConfigHash":"",)"
            R"("recipients":null,"maxCalls":0},"workMode":"","dispatch":"","taskId":"task-1","scene":"coding",)"
            R"("state":"understanding","resumeState":"","revision":0,"clarifyRounds":0,"goal":"Goal","supplement":"",)"
            R"("instruction":"","draft":"","brief":{"goal":"","deliverables":null,"acceptance":null},"questions":[],)"
            R"("sources":[],"binding":{"vendor":"","model":"","speed":"","accountId":""},"root":"/p","artifacts":[],)"
            R"("error":"","applyId":"","permissionHash":"","owner":""})");

  // An absent list of sources stays null; sources keep their order.
  auto absent = New("task-1", "coding", "Goal", "/p", provider::Binding{}, {});
  ASSERT_TRUE(absent);
  // A null list and an empty one must stay different in the stored form, because the hashed text
  // contains the sources too.
  EXPECT_NE(json::Write(*absent).find(R"("sources":null)"), std::string::npos);
  auto two = New("t", "coding", "goal", "/p", TestBinding(), {Src("b.txt", "b"), Src("a.txt", "a")});
  ASSERT_TRUE(two);
  // Sorting by path would put a.txt first, so this shows that the caller's order is kept.
  EXPECT_EQ(two->Sources[0].Path, "b.txt");
}

// A fully filled snapshot survives the store's lenient reading byte for byte,
// with null and empty lists kept apart.
TEST(SnapshotJson, RoundTripKeepsBytesAndHashes) {
  // The snapshot is filled so that the round trip meets nested lists, optional members, numbers
  // with fractions and a source text that ends in a line feed.
  Snapshot s = Started("coding", {Src("a.go", "package a\n")});
  s.Brief = Brief{"goal", {"d"}, json::List<std::string>::Empty()};
  s.Scope.Checks = {Check{"/usr/bin/go", {"vet", "./..."}, 60, std::string(64, 'a')}};
  s.Grant = Grant{"h", true};
  // Fulfillment.Files is deliberately left unset while Fulfillment.Checks becomes an empty list,
  // so that one object holds both null and [].
  Artifact a;
  a.Version = 1;
  a.Outcome.Summary = "s";
  a.Outcome.Changes = {writegate::Change{"a.go", writegate::ContentHash("package a\n"), "package a\n\n"}};
  a.Outcome.Scene.Mail = MailDraft{{"x@example.com"}, "subj", "body"};
  a.Outcome.Scene.Video = Video{json::List<Segment>::Empty(), true};
  // The value 1e-7 makes the writer use exponent form, which must be read back and written again
  // with the same characters.
  a.Outcome.Scene.Video->Segments.push_back(Segment{"m.mp4", 0.5, 1e-7, "cap"});
  a.Receipt = writegate::BatchReceipt{"b1", "committed", {writegate::Receipt{"a.go", "x", "y", 3}}};
  a.Fulfillment.Checks = json::List<CheckResult>::Empty();
  s.Artifacts.push_back(a);
  // A second artifact without a receipt, mail or video makes the round trip cover absent optional
  // members beside filled ones.
  s.Artifacts.push_back(Artifact{.Version = 2});

  std::string first = json::Write(s);
  Snapshot back;
  ASSERT_TRUE(json::Read(first, back));
  // Comparing the written texts also catches a null that turned into [], or a number whose
  // spelling changed.
  EXPECT_EQ(json::Write(back), first);
  // A grant is checked against the scope hash, so a snapshot read from the store must give the
  // same hash as before, or work in progress would lose its permission.
  EXPECT_EQ(back.ScopeHash(), s.ScopeHash());
  EXPECT_EQ(ResultHash(back), ResultHash(s));
  EXPECT_NE(first.find(R"("deliverables":["d"],"acceptance":[])"), std::string::npos);
  EXPECT_NE(first.find(R"("files":null,"checks":[])"), std::string::npos);
  EXPECT_NE(first.find(R"("start":0.5,"duration":1e-7)"), std::string::npos);
  // Optional members are left out when absent.
  EXPECT_EQ(json::Write(Artifact{}).find(R"("receipt")"), std::string::npos);
  // Mail and video are optional and vanish when unset, whereas citations is a plain list and is
  // written as null.
  EXPECT_EQ(json::Write(SceneResult{}), R"({"citations":null})");
}

// ------------------------------------------------------------------ ScopeHash

TEST(ScopeHash, CoversWhatTheUserAuthorises) {
  auto s = New("task-1", "coding", "a<b>", "/p", provider::Binding{}, json::List<writegate::Snapshot>::Empty());
  ASSERT_TRUE(s);
  // This is the exact text that is hashed below protocol 2. The outer names are capitalised,
  // unlike those of the stored form, and both their order and their spelling are part of the hash.
  // A change to any of them would make grants given earlier stop matching.
  const std::string first = R"({"TaskID":"task-1","Scene":"coding","Goal":"a\u003cb\u003e","Root":"/p","Owner":"",)"
                            R"("Binding":{"vendor":"","model":"","speed":"","accountId":""},)"
                            R"("Brief":{"goal":"","deliverables":null,"acceptance":null},"Sources":[]})";
  EXPECT_EQ(s->ScopeHash(), Sha256Hex(first));

  Snapshot p2 = *s;
  p2.Protocol = 2;
  p2.WorkMode = "M1";
  // From protocol 2 on, scope and work mode are hashed on their own, and the hex digest is
  // appended to the first text before the whole is hashed again. The scope enters in its stored
  // JSON form, so a change to that form changes the hash as well.
  const std::string scope_part = Sha256Hex(R"({"Scope":)" + json::Write(p2.Scope) + R"(,"Mode":"M1"})");
  EXPECT_EQ(p2.ScopeHash(), Sha256Hex(first + scope_part));

  // The reference comes from a started snapshot, which uses protocol 2. That is why edits to the
  // scope and the work mode count as changes in the table below.
  const std::string base = Started("coding", {Src("a.txt", "hello")}).ScopeHash();
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> edit;
    // True means that the edit must make an earlier grant invalid. Supplement, instruction, state,
    // artifacts, grant and revision change as the work goes on, so they must leave the hash alone.
    bool changes;
  } cases[] = {
      {"supplement", [](Snapshot& x) { x.Supplement = "\nmore"; }, false},
      {"instruction", [](Snapshot& x) { x.Instruction = "again"; }, false},
      {"state", [](Snapshot& x) { x.State = "review"; }, false},
      {"artifacts", [](Snapshot& x) { x.Artifacts.push_back(Artifact{.Version = 1}); }, false},
      {"grant and revision",
       [](Snapshot& x) {
         x.Grant = Grant{"h", true}, x.Revision = 7;
       },
       false},
      {"one byte of a source", [](Snapshot& x) { x.Sources[0].Content = "hellO"; }, true},
      {"goal", [](Snapshot& x) { x.Goal += "!"; }, true},
      {"owner", [](Snapshot& x) { x.Owner = "someone-else"; }, true},
      {"binding", [](Snapshot& x) { x.Binding.Model = "other"; }, true},
      {"brief", [](Snapshot& x) { x.Brief.Deliverables = {"d"}; }, true},
      {"scope (protocol 2)", [](Snapshot& x) { x.Scope.MaxCalls = 9; }, true},
      {"work mode (protocol 2)", [](Snapshot& x) { x.WorkMode = "M1"; }, true},
      {"protocol", [](Snapshot& x) { x.Protocol = 0; }, true},
  };
  for (const auto& c : cases) {
    // A new snapshot for each case keeps the edits from adding up.
    Snapshot x = Started("coding", {Src("a.txt", "hello")});
    c.edit(x);
    EXPECT_EQ(x.ScopeHash() != base, c.changes) << c.name;
  }
  // Below protocol 2 the scope is not covered.
  Snapshot p0 = Started("coding", {});
  // The same edit that counts under protocol 2, a new MaxCalls, must leave the hash as it is here.
  p0.Protocol = 0;
  const std::string h0 = p0.ScopeHash();
  p0.Scope.MaxCalls = 31;
  EXPECT_EQ(p0.ScopeHash(), h0);
}

// ------------------------------------------------------------------ CurrentSources

TEST(CurrentSources, LaysAppliedChangesOver) {
  Snapshot s = Started("coding", {Src("a.txt", "one"), Src("b.txt", "bee")});
  // The before-hash "whatever" matches no content, so laying changes over the sources goes by path
  // and does not compare hashes. The second change names a path that is not among the sources.
  auto art = [](std::string content, bool applied) {
    Artifact a;
    a.Applied = applied;
    a.Outcome.Changes = {writegate::Change{"a.txt", "whatever", std::move(content)},
                         writegate::Change{"nosuch.txt", "absent", "x"}};
    return a;
  };
  // The artifact in the middle is not applied and must be skipped. Of the two applied ones the
  // later wins, so a.txt goes from "one" over "two" to "three".
  s.Artifacts.push_back(art("two", true));
  s.Artifacts.push_back(art("not applied", false));
  s.Artifacts.push_back(art("three", true));

  auto cur = s.CurrentSources();
  // Still two entries: the change to nosuch.txt adds no source.
  ASSERT_EQ(cur.size(), 2u);
  EXPECT_EQ(cur[0].Content, "three");
  // The hash is computed anew from the new content. Finish compares before-hashes with it, so
  // keeping the old one would refuse correct changes.
  EXPECT_EQ(cur[0].SHA256, writegate::ContentHash("three"));
  EXPECT_EQ(cur[1], Src("b.txt", "bee"));
  EXPECT_EQ(s.Sources[0].Content, "one");  // the snapshot is untouched

  // With no applied artifact left, the result equals the original sources, hashes included.
  s.Artifacts[0].Applied = s.Artifacts[2].Applied = false;
  EXPECT_EQ(s.CurrentSources(), s.Sources);

  Snapshot none;
  // Even a default snapshot gives an empty list rather than null, so callers need not tell the two
  // apart.
  EXPECT_FALSE(none.CurrentSources().IsNull());
  EXPECT_TRUE(none.CurrentSources().empty());
}

// ------------------------------------------------------------------ Decode, bounded

TEST(Decode, ReadsOneStrictValue) {
  // A complete reply, used alone and with something appended, so that those cases differ only in
  // what follows the value.
  const std::string ok = R"({"summary":"s","content":"c","reviewPoints":[],"changes":null,"scene":{"citations":[]}})";
  // Member names match in any case, but an unknown name is refused at every depth tried here.
  // After the value only blanks may follow: a second value, stray text or a NUL byte fails the
  // whole reply.
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", ok, true},
      {"followed by line feeds and blanks", ok + "\n\n \t\r\n", true},
      {"member names in another case", R"({"SUMMARY":"s","Scene":{"Citations":null}})", true},
      {"unknown member", R"({"summary":"s","extra":1})", false},
      {"unknown member deep down", R"({"scene":{"mail":{"to":[],"cc":[]}}})", false},
      {"second value", ok + " {}", false},
      {"stray text", ok + " x", false},
      {"NUL after the value", ok + std::string(1, '\0'), false},
      {"fraction for an integer", R"({"scene":{"citations":[{"from":1.5}]}})", false},
      {"wrong type", R"({"summary":3})", false},
      {"overflowing number", R"({"scene":{"video":{"segments":[{"start":1e400}]}}})", false},
      {"syntax", R"({"summary":)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Each case decodes into a new target, so nothing carries over from the one before.
    Outcome o;
    EXPECT_EQ(Code(Decode(c.text, o)), c.ok ? "" : "P2_INVALID") << c.name;
  }

  // null leaves a member absent or zero.
  Outcome o;
  // A null for a string is accepted like an absent member, a null list stays null, and a null mail
  // leaves the optional unset.
  ASSERT_TRUE(Decode(R"({"summary":null,"reviewPoints":null,"scene":{"mail":null}})", o));
  EXPECT_TRUE(o.ReviewPoints.IsNull());
  EXPECT_FALSE(o.Scene.Mail);

  // A failed decoding leaves the target as it was.
  UnderstandingResult u;
  u.Brief.Goal = "kept";
  // The unknown member x comes after a valid brief, so the goal has been read by the time the
  // failure shows. It must still not reach the target.
  EXPECT_FALSE(Decode(R"({"brief":{"goal":"new"},"x":1})", u));
  EXPECT_EQ(u.Brief.Goal, "kept");
  ASSERT_TRUE(
      Decode(R"({"brief":{"goal":"new","deliverables":["d"]},"questions":[{"id":"q1","text":"t","reason":"r"}]})", u));
  EXPECT_EQ(u.Brief.Goal, "new");
  ASSERT_EQ(u.Questions.size(), 1u);

  // Size bound: checked before reading.
  std::string big = R"({"summary":")" + std::string(kMaxReplyBytes, 'x') + R"("})";
  EXPECT_EQ(Code(Decode(big.substr(0, kMaxReplyBytes - 2) + "\"}", o)), "");
  // Leading blanks count towards the size. The value itself is only two bytes, yet the text is two
  // bytes over the limit and is refused.
  EXPECT_EQ(Code(Decode(std::string(kMaxReplyBytes, ' ') + "{}", o)), "P2_INVALID");
  EXPECT_EQ(Code(Decode(std::string(kMaxReplyBytes - 2, ' ') + "{}", o)), "");
}

TEST(Bounded, CountsAndItems) {
  // The two numbers are the smallest and the largest count allowed, both included. Null counts as
  // zero items, so it passes with a minimum of 0 and fails with a minimum of 1.
  EXPECT_TRUE(Bounded(json::List<std::string>::Empty(), 0, 8));
  EXPECT_TRUE(Bounded({}, 0, 8));  // null
  EXPECT_FALSE(Bounded({}, 1, 12));
  // A blank item is refused even when the count is right, and U+3000 counts as blank.
  EXPECT_FALSE(Bounded({"   "}, 1, 12));
  EXPECT_FALSE(Bounded({"\u3000"}, 1, 12));
  // An item may hold up to 4000 bytes, in addition to the limit on the count.
  EXPECT_TRUE(Bounded({std::string(4000, 'x')}, 1, 12));
  EXPECT_FALSE(Bounded({std::string(4001, 'x')}, 1, 12));
  EXPECT_TRUE(Bounded(json::List<std::string>(std::vector<std::string>(12, "x")), 1, 12));
  EXPECT_FALSE(Bounded(json::List<std::string>(std::vector<std::string>(13, "x")), 1, 12));
}

// ------------------------------------------------------------------ Apply

constexpr std::string_view kAllStates[] = {kUnderstanding, kClarifying, kBlocked,   kAwaitingAuthorization,
                                           kWorking,       kReview,     kApplying,  kDelivering,
                                           kPaused,        kFailed,     kCompleted, kCancelled};

// A protocol-2 support workflow whose latest artifact would pass every kind's
// further conditions; `Tweak` adjusts the few that exclude each other.
Snapshot Rich() {
  // Tests start from this snapshot and spoil one thing, so an error code can be traced to that one
  // thing. A new condition in Apply may need a matching value here.
  Snapshot s = Started("support", {Src("a.txt", "alpha")});
  s.Scope.Recipients = {"ann@example.com"};
  s.Scope.MailAccount = "me@example.com";
  // The grant must be set after the recipients and the mail account. Both belong to the scope, and
  // a hash taken earlier would not match.
  s.Grant = Grant{s.ScopeHash(), true};
  // Resume goes to this state, which is why the tables expect working after a resume.
  s.ResumeState = std::string(kWorking);
  // A revision above zero lets tests try one that is too low as well as one that is too high.
  s.Revision = 5;
  // A leftover error lets the tests see that a successful command clears it.
  s.Error = "P2_EARLIER";
  Artifact a;
  a.Version = 1;
  // The mail draft goes to the allowed recipient, which send and lookup need. The file below is
  // there for accept, which wants something published.
  a.Outcome.Scene.Mail = MailDraft{{"ann@example.com"}, "Re", "Body"};
  a.Fulfillment.Files = {File{"report.md", std::string(64, 'f'), 10, "text/markdown"}};
  s.Artifacts.push_back(a);
  return s;
}

// Task id and revision are copied from the snapshot, so the command passes the conflict check
// unless a test alters them. Build it after any change to those two fields.
Command Cmd(const Snapshot& s, std::string_view kind, std::string text = "") {
  return Command{s.TaskID, s.Revision, "req-1", std::string(kind), std::move(text), "", false};
}

// Called after the state is set and before a case makes its own edit, so the edit has the last
// word.
void Tweak(Snapshot& s, Command& c) {
  if (c.Kind == kAuthorize) {
    // Authorize is refused while a grant exists, so the one from Rich has to go. The grant is not
    // part of the hash, so removing it does not affect the value sent.
    s.Grant.reset();
    c.ScopeHash = s.ScopeHash();
  } else if (c.Kind == kAnswer || c.Kind == kRevise) {
    c.Text = "more detail";
  } else if (c.Kind == kApply) {
    // Apply needs changes that are not yet applied, and just such changes make check and accept
    // fail. That is why Rich has none. The before-hash is the real one of a.txt.
    s.Artifacts.back().Outcome.Changes = {writegate::Change{"a.txt", s.Sources[0].SHA256, "beta"}};
  } else if (c.Kind == kAccept) {
    // Accept needs the drafted mail to be sent, whereas send refuses when it already is.
    s.Artifacts.back().Fulfillment.Sent = true;
  }
}

// Twelve kinds are tried in twelve states, 144 pairs, of which 25 are allowed. No kind is accepted
// in applying, so neither pause nor cancel can interrupt it. A new state belongs in kAllStates, or
// its pairs go untested.
TEST(Apply, StateByKindTable) {
  struct Row {
    std::string_view kind;
    // The states that accept this kind. Any other state in kAllStates must answer P2_STATE.
    std::vector<std::string_view> from;
    std::string_view to;  // empty: back to ResumeState
  } rows[] = {
      {kAuthorize, {kAwaitingAuthorization}, kWorking},
      {kAnswer, {kClarifying, kBlocked}, kUnderstanding},
      {kPause, {kUnderstanding, kWorking, kDelivering}, kPaused},
      {kResume, {kPaused, kFailed}, kWorking},
      {kRevise, {kReview, kCompleted}, kWorking},
      {kApply, {kReview}, kApplying},
      {kSend, {kReview}, kDelivering},
      {kLookup, {kReview}, kDelivering},
      {kCheck, {kReview}, kDelivering},
      {kDeliver, {kReview}, kDelivering},
      {kAccept, {kReview}, kCompleted},
      {kCancel,
       {kUnderstanding, kClarifying, kBlocked, kAwaitingAuthorization, kWorking, kReview, kDelivering, kPaused,
        kFailed},
       kCancelled},
  };
  for (const auto& row : rows) {
    for (std::string_view state : kAllStates) {
      // The snapshot is rebuilt for each pair, because a successful command changes it.
      Snapshot s = Rich();
      s.State = std::string(state);
      Command c = Cmd(s, row.kind);
      Tweak(s, c);
      // The copy is taken after Tweak, so the comparison shows only what Apply itself did.
      const Snapshot before = s;
      const bool allowed = std::find(row.from.begin(), row.from.end(), state) != row.from.end();
      const std::string where = std::string(row.kind) + " in " + std::string(state);
      EXPECT_EQ(Code(Apply(s, c)), allowed ? "" : "P2_STATE") << where;
      if (!allowed) {
        // A refused command must leave the snapshot wholly unchanged, the earlier error included.
        EXPECT_EQ(s, before) << where;
        continue;
      }
      EXPECT_EQ(s.State, row.to) << where;
      EXPECT_EQ(s.Error, "") << where;
      // Apply does not raise the revision. A caller that relies on it to detect stale commands has
      // to advance it separately.
      EXPECT_EQ(s.Revision, before.Revision) << where;
    }
  }
}

// The order of the checks decides which code is reported. Task and revision come before text
// length and kind, so a stale command with an unknown kind reports P2_CONFLICT and not P2_INVALID.
TEST(Apply, ConflictAndInvalidComeFirst) {
  struct Case {
    std::string name;
    std::function<void(Command&)> edit;
    std::string want;
  } cases[] = {
      {"stale revision with unknown kind", [](Command& c) { c.Revision--, c.Kind = "nonsense"; }, "P2_CONFLICT"},
      {"newer revision", [](Command& c) { c.Revision++; }, "P2_CONFLICT"},
      {"other task", [](Command& c) { c.TaskID = "task-2"; }, "P2_CONFLICT"},
      {"stale revision with long text", [](Command& c) { c.Revision--, c.Text = std::string(16001, 'x'); },
       "P2_CONFLICT"},
      {"text of 16001 bytes", [](Command& c) { c.Text = std::string(16001, 'x'); }, "P2_INVALID"},
      {"text of 16001 bytes, unknown kind", [](Command& c) { c.Text = std::string(16001, 'x'), c.Kind = "x"; },
       "P2_INVALID"},
      {"text of 16000 bytes", [](Command& c) { c.Text = std::string(16000, 'x'); }, ""},
      {"unknown kind", [](Command& c) { c.Kind = "nonsense"; }, "P2_INVALID"},
      {"kind in another case", [](Command& c) { c.Kind = "Pause"; }, "P2_INVALID"},
      {"empty kind", [](Command& c) { c.Kind = ""; }, "P2_INVALID"},
  };
  for (const auto& c : cases) {
    Snapshot s = Rich();
    // Pause is allowed in working, so the one harmless edit, a text of 16000 bytes, succeeds. The
    // other cases fail through their edit and not through the state.
    s.State = std::string(kWorking);
    Command cmd = Cmd(s, kPause);
    c.edit(cmd);
    const Snapshot before = s;
    EXPECT_EQ(Code(Apply(s, cmd)), c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(s, before) << c.name;
    }
  }
}

// Each command here is sent in a state that accepts its kind, so the refusals come from the
// conditions beyond the state table. The cases that expect an empty code mark the near side of a
// condition.
TEST(Apply, FurtherConditions) {
  struct Case {
    std::string name;
    std::string_view state;
    std::string_view kind;
    std::function<void(Snapshot&, Command&)> edit;
    std::string want;
  } cases[] = {
      // authorize
      {"authorize with the wrong hash", kAwaitingAuthorization, kAuthorize,
       [](Snapshot&, Command& c) { c.ScopeHash = std::string(64, '0'); }, "P2_SCOPE"},
      {"authorize with the permission hash after a scope change", kAwaitingAuthorization, kAuthorize,
       [](Snapshot& s, Command& c) { s.PermissionHash = c.ScopeHash, s.Goal += "!"; }, "P2_SCOPE"},
      {"authorize twice", kAwaitingAuthorization, kAuthorize,
       [](Snapshot& s, Command& c) {
         // The hash in the command is correct, but a grant already exists, so the answer is
         // P2_STATE and not P2_SCOPE.
         s.Grant = Grant{c.ScopeHash, false};
       },
       "P2_STATE"},
      {"authorize with write in knowledge", kAwaitingAuthorization, kAuthorize,
       [](Snapshot& s, Command& c) { s.Scene = "knowledge", c.ScopeHash = s.ScopeHash(), c.Write = true; }, "P2_SCOPE"},
      {"authorize with write in coding without sources", kAwaitingAuthorization, kAuthorize,
       [](Snapshot& s, Command& c) {
         // Scene and sources are part of the scope, so the hash is taken again after the edit.
         // Otherwise the command would fail on the hash and the rule that writing needs sources
         // would go untested.
         s.Scene = "coding", s.Sources = json::List<writegate::Snapshot>::Empty();
         c.ScopeHash = s.ScopeHash(), c.Write = true;
       },
       "P2_SCOPE"},
      {"authorize with write in coding", kAwaitingAuthorization, kAuthorize,
       [](Snapshot& s, Command& c) { s.Scene = "coding", c.ScopeHash = s.ScopeHash(), c.Write = true; }, ""},
      // answer
      {"answer blank", kClarifying, kAnswer, [](Snapshot&, Command& c) { c.Text = " \n\u00a0"; }, "P2_INVALID"},
      {"answer to 65536 bytes", kBlocked, kAnswer,
       [](Snapshot& s, Command& c) {
         // The limit applies to the old supplement plus the new text: 49536 + 16000 = 65536
         // passes. The line feed that Apply puts before the text is not counted.
         s.Supplement = std::string(65536 - 16000, 's'), c.Text = std::string(16000, 'a');
       },
       ""},
      {"answer to 65537 bytes", kBlocked, kAnswer,
       [](Snapshot& s, Command& c) {
         // One byte more in the old supplement, 49537 + 16000 = 65537, and the answer is refused,
         // though the text alone is within its own limit.
         s.Supplement = std::string(65537 - 16000, 's'), c.Text = std::string(16000, 'a');
       },
       "P2_INVALID"},
      // resume
      {"resume to nowhere", kPaused, kResume, [](Snapshot& s, Command&) { s.ResumeState = ""; }, "P2_STATE"},
      {"resume to delivering", kPaused, kResume, [](Snapshot& s, Command&) { s.ResumeState = "delivering"; },
       "P2_STATE"},
      {"resume to review", kFailed, kResume, [](Snapshot& s, Command&) { s.ResumeState = "review"; }, ""},
      {"resume to understanding", kPaused, kResume, [](Snapshot& s, Command&) { s.ResumeState = "understanding"; }, ""},
      // revise
      {"revise blank", kReview, kRevise, [](Snapshot&, Command& c) { c.Text = "\t"; }, "P2_INVALID"},
      {"revise without grant", kReview, kRevise, [](Snapshot& s, Command&) { s.Grant.reset(); }, "P2_INVALID"},
      {"revise with 19 artifacts", kReview, kRevise, [](Snapshot& s, Command&) { s.Artifacts.resize(19); }, ""},
      {"revise with 20 artifacts", kCompleted, kRevise, [](Snapshot& s, Command&) { s.Artifacts.resize(20); },
       "P2_INVALID"},
      // apply
      {"apply without changes", kReview, kApply, [](Snapshot& s, Command&) { s.Artifacts.back().Outcome.Changes = {}; },
       "P2_STATE"},
      {"apply without write", kReview, kApply, [](Snapshot& s, Command&) { s.Grant->Write = false; }, "P2_STATE"},
      {"apply without grant", kReview, kApply, [](Snapshot& s, Command&) { s.Grant.reset(); }, "P2_STATE"},
      {"apply twice", kReview, kApply, [](Snapshot& s, Command&) { s.Artifacts.back().Applied = true; }, "P2_STATE"},
      {"apply without artifacts", kReview, kApply,
       [](Snapshot& s, Command&) { s.Artifacts = json::List<Artifact>::Empty(); }, "P2_STATE"},
      // delivery kinds
      {"send in protocol 0", kReview, kSend, [](Snapshot& s, Command&) { s.Protocol = 0; }, "P2_STATE"},
      {"deliver in protocol 1", kReview, kDeliver, [](Snapshot& s, Command&) { s.Protocol = 1; }, "P2_STATE"},
      {"check without grant", kReview, kCheck, [](Snapshot& s, Command&) { s.Grant.reset(); }, "P2_STATE"},
      {"deliver without artifacts", kReview, kDeliver,
       [](Snapshot& s, Command&) { s.Artifacts = json::List<Artifact>::Empty(); }, "P2_STATE"},
      {"send without mail draft", kReview, kSend,
       [](Snapshot& s, Command&) { s.Artifacts.back().Outcome.Scene.Mail.reset(); }, "P2_STATE"},
      {"lookup without recipients", kReview, kLookup,
       [](Snapshot& s, Command&) { s.Scope.Recipients = json::List<std::string>::Empty(); }, "P2_STATE"},
      {"send after sent", kReview, kSend, [](Snapshot& s, Command&) { s.Artifacts.back().Fulfillment.Sent = true; },
       "P2_STATE"},
      {"check with unapplied changes", kReview, kCheck,
       [](Snapshot& s, Command&) {
         // The hash "h" is arbitrary. For a check it matters only that there are changes and that
         // they are not applied.
         s.Artifacts.back().Outcome.Changes = {writegate::Change{"a.txt", "h", "x"}};
       },
       "P2_STATE"},
      {"check with applied changes", kReview, kCheck,
       [](Snapshot& s, Command&) {
         s.Artifacts.back().Outcome.Changes = {writegate::Change{"a.txt", "h", "x"}};
         // The same change, now marked as applied, no longer stands in the way.
         s.Artifacts.back().Applied = true;
       },
       ""},
      // accept
      {"accept with unapplied changes (protocol 0)", kReview, kAccept,
       [](Snapshot& s, Command&) {
         // Unapplied changes block accept even in protocol 0, where the delivery conditions do not
         // hold.
         s.Protocol = 0;
         s.Artifacts.back().Outcome.Changes = {writegate::Change{"a.txt", "h", "x"}};
       },
       "P2_STATE"},
      {"accept in protocol 0 needs nothing delivered", kReview, kAccept,
       [](Snapshot& s, Command&) {
         // Below protocol 2 nothing has to be published or sent, so an empty fulfillment is
         // enough.
         s.Protocol = 0;
         s.Artifacts.back().Fulfillment = Fulfillment{};
       },
       ""},
      {"accept without a published file", kReview, kAccept,
       [](Snapshot& s, Command&) { s.Artifacts.back().Fulfillment.Files = json::List<File>::Empty(); }, "P2_STATE"},
      {"accept after a delivery error", kReview, kAccept,
       [](Snapshot& s, Command&) { s.Artifacts.back().Fulfillment.Error = "P2_MAIL_UNKNOWN"; }, "P2_STATE"},
      {"accept unsent mail", kReview, kAccept,
       [](Snapshot& s, Command&) { s.Artifacts.back().Fulfillment.Sent = false; }, "P2_STATE"},
      {"accept an unrendered video", kReview, kAccept, [](Snapshot& s, Command&) { s.Scene = "video"; }, "P2_STATE"},
      {"accept a rendered video", kReview, kAccept,
       [](Snapshot& s, Command&) { s.Scene = "video", s.Artifacts.back().Fulfillment.Rendered = true; }, ""},
      {"accept with a check missing", kReview, kAccept,
       [](Snapshot& s, Command&) {
         // Two checks are in scope but only one has a result. Looking only for failed results
         // would let this pass, so the count must match too.
         s.Scope.Checks = {Check{}, Check{}};
         s.Artifacts.back().Fulfillment.Checks = {CheckResult{.Success = true}};
       },
       "P2_STATE"},
      {"accept with a failed check", kReview, kAccept,
       [](Snapshot& s, Command&) {
         s.Scope.Checks = {Check{}, Check{}};
         s.Artifacts.back().Fulfillment.Checks = {CheckResult{.Success = true}, CheckResult{.Success = false}};
       },
       "P2_STATE"},
      {"accept with every check passed", kReview, kAccept,
       [](Snapshot& s, Command&) {
         // Editing the checks changes the scope hash, and the grant in Rich no longer matches it.
         // Accept succeeds all the same, so it does not compare the grant with the scope.
         s.Scope.Checks = {Check{}, Check{}};
         s.Artifacts.back().Fulfillment.Checks = {CheckResult{.Success = true}, CheckResult{.Success = true}};
       },
       ""},
      {"accept without artifacts", kReview, kAccept,
       [](Snapshot& s, Command&) { s.Artifacts = json::List<Artifact>::Empty(); }, "P2_STATE"},
  };
  for (const auto& c : cases) {
    Snapshot s = Rich();
    s.State = std::string(c.state);
    Command cmd = Cmd(s, c.kind);
    Tweak(s, cmd);
    // The edit comes after Tweak so that it can undo or replace what Tweak set, for example the
    // hash of an authorize command.
    c.edit(s, cmd);
    const Snapshot before = s;
    EXPECT_EQ(Code(Apply(s, cmd)), c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(s, before) << c.name;
    }
  }
}

TEST(Apply, Changes) {
  // authorize with the permission hash the page got.
  Snapshot s = Rich();
  s.State = std::string(kAwaitingAuthorization);
  s.Grant.reset();
  s.PermissionHash = s.ScopeHash();
  Command c = Cmd(s, kAuthorize);
  c.ScopeHash = s.PermissionHash;
  ASSERT_EQ(Code(Apply(s, c)), "");
  ASSERT_TRUE(s.Grant);
  // The grant stores the hash and takes Write from the command, here false. Permission to write
  // must be asked for expressly.
  EXPECT_EQ(*s.Grant, (Grant{s.PermissionHash, false}));
  // The revision still matches, so this is no conflict: the state has moved on to working.
  EXPECT_EQ(Code(Apply(s, c)), "P2_STATE");  // a second authorize

  // answer on an empty supplement.
  s = Rich();
  s.State = std::string(kClarifying);
  s.Questions = {Question{"q1", "t", "r"}};
  ASSERT_EQ(Code(Apply(s, Cmd(s, kAnswer, "use blue"))), "");
  // The line feed is put in front even when the supplement was empty. The second answer below
  // follows the same rule, giving one line for each answer.
  EXPECT_EQ(s.Supplement, "\nuse blue");
  // Answering clears the questions to an empty list, not to null, which keeps the stored form as
  // New writes it.
  EXPECT_EQ(json::Write(s.Questions), "[]");
  // The first answer moved the workflow to understanding, where answers are refused, so the state
  // is set back by hand.
  s.State = std::string(kBlocked);
  ASSERT_EQ(Code(Apply(s, Cmd(s, kAnswer, "and red"))), "");
  EXPECT_EQ(s.Supplement, "\nuse blue\nand red");

  // pause in delivering, then resume is refused.
  s = Rich();
  s.State = std::string(kDelivering);
  ASSERT_EQ(Code(Apply(s, Cmd(s, kPause))), "");
  EXPECT_EQ(s.State, kPaused);
  // Pause records the state it interrupted. Delivering is recorded too, although resume accepts
  // only understanding, working and review as its goal, so the next step is refused.
  EXPECT_EQ(s.ResumeState, kDelivering);
  EXPECT_EQ(Code(Apply(s, Cmd(s, kResume))), "P2_STATE");

  // resume from failed keeps ResumeState.
  s = Rich();
  s.State = std::string(kFailed);
  ASSERT_EQ(Code(Apply(s, Cmd(s, kResume))), "");
  EXPECT_EQ(s.State, kWorking);
  // Resume reads ResumeState without clearing it.
  EXPECT_EQ(s.ResumeState, kWorking);

  // revise from completed.
  s = Rich();
  s.State = std::string(kCompleted);
  ASSERT_EQ(Code(Apply(s, Cmd(s, kRevise, "shorter"))), "");
  EXPECT_EQ(s.Instruction, "shorter");
  EXPECT_EQ(s.State, kWorking);

  // apply and the delivery kinds record the request id.
  for (std::string_view kind : {kApply, kSend, kLookup, kCheck, kDeliver}) {
    s = Rich();
    s.State = std::string(kReview);
    Command k = Cmd(s, kind);
    // Tweak gives apply its pending changes and leaves the four delivery kinds as they are.
    Tweak(s, k);
    k.RequestID = "req-" + std::string(kind);
    ASSERT_EQ(Code(Apply(s, k)), "") << kind;
    EXPECT_EQ(s.ApplyID, k.RequestID);
    // Dispatch names the delivery that was asked for. Apply is not a delivery and leaves it empty,
    // though it records its request id in the same field as the others.
    EXPECT_EQ(s.Dispatch, kind == kApply ? "" : std::string(kind));
  }

  // accept marks the latest artifact only.
  s = Rich();
  s.State = std::string(kReview);
  // An older artifact in front makes the first and the latest distinct, so marking the wrong one
  // would show.
  s.Artifacts.insert(s.Artifacts.begin(), Artifact{.Version = 0});
  s.Artifacts.back().Fulfillment.Sent = true;
  ASSERT_EQ(Code(Apply(s, Cmd(s, kAccept))), "");
  EXPECT_TRUE(s.Artifacts.back().Accepted);
  EXPECT_FALSE(s.Artifacts.front().Accepted);

  // cancel from delivering remembers it; from elsewhere ResumeState stays.
  s = Rich();
  s.State = std::string(kDelivering);
  ASSERT_EQ(Code(Apply(s, Cmd(s, kCancel))), "");
  EXPECT_EQ(s.ResumeState, kDelivering);
  // Cancelled is final: a second cancel is refused like any other kind.
  EXPECT_EQ(Code(Apply(s, Cmd(s, kCancel))), "P2_STATE");
  s = Rich();
  s.State = std::string(kReview);
  ASSERT_EQ(Code(Apply(s, Cmd(s, kCancel))), "");
  // Review is not recorded on cancel, so the value from Rich is still there.
  EXPECT_EQ(s.ResumeState, kWorking);
}

// ------------------------------------------------------------------ Understand

UnderstandingResult Reply(int questions) {
  // Builds a reply that passes all checks for up to six questions. The ids q0, q1 and so on
  // differ, because a repeated id is refused.
  UnderstandingResult u;
  u.Brief = Brief{"The goal", {"a report"}, {"it is short"}};
  u.Questions = json::List<Question>::Empty();
  for (int i = 0; i < questions; ++i) u.Questions.push_back(Question{"q" + std::to_string(i), "Which?", "To know."});
  return u;
}

// The limits seen here are 16000 bytes for the goal, 1 to 12 list items, 6 questions, 80 bytes for
// an id and 2000 for text and reason. A refused reply must not leave a partly stored brief behind.
TEST(Understand, RefusesBadReplies) {
  struct Case {
    std::string name;
    std::function<void(Snapshot&, UnderstandingResult&)> edit;
    std::string want;
  } cases[] = {
      {"plain", [](Snapshot&, UnderstandingResult&) {}, ""},
      {"wrong state", [](Snapshot& s, UnderstandingResult&) { s.State = "working"; }, "P2_STATE"},
      {"blank goal", [](Snapshot&, UnderstandingResult& u) { u.Brief.Goal = " "; }, "P2_INVALID"},
      {"goal of 16000 bytes", [](Snapshot&, UnderstandingResult& u) { u.Brief.Goal = std::string(16000, 'g'); }, ""},
      {"goal of 16001 bytes", [](Snapshot&, UnderstandingResult& u) { u.Brief.Goal = std::string(16001, 'g'); },
       "P2_INVALID"},
      {"no deliverables", [](Snapshot&, UnderstandingResult& u) { u.Brief.Deliverables = {}; }, "P2_INVALID"},
      {"13 acceptance items",
       [](Snapshot&, UnderstandingResult& u) { u.Brief.Acceptance = std::vector<std::string>(13, "x"); }, "P2_INVALID"},
      {"12 deliverables",
       [](Snapshot&, UnderstandingResult& u) { u.Brief.Deliverables = std::vector<std::string>(12, "x"); }, ""},
      {"6 questions", [](Snapshot&, UnderstandingResult& u) { u = Reply(6); }, ""},
      {"7 questions", [](Snapshot&, UnderstandingResult& u) { u = Reply(7); }, "P2_INVALID"},
      {"same id twice", [](Snapshot&, UnderstandingResult& u) { u = Reply(2), u.Questions[1].ID = "q0"; },
       "P2_INVALID"},
      {"empty id", [](Snapshot&, UnderstandingResult& u) { u = Reply(1), u.Questions[0].ID = ""; }, "P2_INVALID"},
      {"id of 80 bytes", [](Snapshot&, UnderstandingResult& u) { u = Reply(1), u.Questions[0].ID.assign(80, 'i'); },
       ""},
      {"id of 81 bytes", [](Snapshot&, UnderstandingResult& u) { u = Reply(1), u.Questions[0].ID.assign(81, 'i'); },
       "P2_INVALID"},
      {"empty reason", [](Snapshot&, UnderstandingResult& u) { u = Reply(1), u.Questions[0].Reason = ""; },
       "P2_INVALID"},
      {"text of 2001 bytes",
       [](Snapshot&, UnderstandingResult& u) { u = Reply(1), u.Questions[0].Text.assign(2001, 't'); }, "P2_INVALID"},
      {"reason of 2000 bytes",
       [](Snapshot&, UnderstandingResult& u) { u = Reply(1), u.Questions[0].Reason.assign(2000, 'r'); }, ""},
  };
  for (const auto& c : cases) {
    Snapshot s = Started("coding", {});
    // The starting reply has no questions. Cases about questions replace it with Reply(n) and then
    // spoil one field.
    UnderstandingResult u = Reply(0);
    c.edit(s, u);
    const Snapshot before = s;
    EXPECT_EQ(Code(Understand(s, u)), c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(s, before) << c.name;
    }
  }
}

TEST(Understand, ClarifiesThreeRoundsThenBlocks) {
  Snapshot s = Started("coding", {});
  s.Error = "P2_EARLIER";
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(Code(Understand(s, Reply(2))), "");
    EXPECT_EQ(s.State, kClarifying);
    EXPECT_EQ(s.ClarifyRounds, round);
    EXPECT_EQ(s.Questions.size(), 2u);
    // The answer brings the state back to understanding, without which the next Understand would
    // be refused. It does not reset the round count.
    ASSERT_EQ(Code(Apply(s, Command{s.TaskID, s.Revision, "r", "answer", "yes", "", false})), "");
  }
  // Planted to show that the fourth round drops the new questions: the old id is still there
  // afterwards.
  s.Questions = {Question{"old", "t", "r"}};
  ASSERT_EQ(Code(Understand(s, Reply(1))), "");  // the fourth round
  EXPECT_EQ(s.State, kBlocked);
  EXPECT_EQ(s.Error, kCodeClarifyLimit);
  // The count stops at three. The fourth reply blocks the workflow instead of opening another
  // round.
  EXPECT_EQ(s.ClarifyRounds, 3);
  EXPECT_EQ(s.Questions[0].ID, "old");
  EXPECT_EQ(s.Brief.Goal, "The goal");

  // The user may still answer; a brief without questions then completes it.
  ASSERT_EQ(Code(Apply(s, Command{s.TaskID, s.Revision, "r", "answer", "fine", "", false})), "");
  EXPECT_EQ(s.Error, "");
  ASSERT_EQ(Code(Understand(s, Reply(0))), "");
  // Being blocked is not the end: after an answer, a reply without questions goes on to
  // authorisation, whatever the round count.
  EXPECT_EQ(s.State, kAwaitingAuthorization);
  EXPECT_EQ(json::Write(s.Questions), "[]");
}

TEST(Understand, PermissionHashIsWhatAuthorizeNeeds) {
  Snapshot s = Started("coding", {Src("a.txt", "x")});
  s.Error = "P2_EARLIER";
  ASSERT_EQ(Code(Understand(s, Reply(0))), "");
  EXPECT_EQ(s.State, kAwaitingAuthorization);
  // The brief is part of the scope, so the permission hash must be taken after the brief is
  // stored. Taken before, it would not match and authorize would answer P2_SCOPE.
  EXPECT_EQ(s.PermissionHash, s.ScopeHash());
  EXPECT_EQ(s.Error, "P2_EARLIER");  // Understand does not clear it
  ASSERT_EQ(Code(Apply(s, Command{s.TaskID, s.Revision, "r", "authorize", "", s.PermissionHash, true})), "");
  EXPECT_EQ(s.State, kWorking);
  // Write is granted here because the scene is coding and there is a source to write to.
  EXPECT_TRUE(s.Grant->Write);
}

// ------------------------------------------------------------------ Finish

// A coding workflow in state working with writes granted over the sources.
Snapshot Working(json::List<writegate::Snapshot> sources, std::string scene = "coding", bool write = true) {
  Snapshot s = Started(scene, std::move(sources));
  s.State = std::string(kWorking);
  // The hash covers scene and sources, so the grant is made once both are in place. Tests that
  // alter the scope later must renew this hash, unless a stale grant is what they want to test.
  s.Grant = Grant{s.ScopeHash(), write};
  return s;
}

// Without an argument the list of changes is null, and such an outcome is accepted as a result in
// text only.
Outcome Out(json::List<writegate::Change> changes = {}) {
  Outcome o;
  o.Summary = "Done";
  o.Content = "# Result";
  o.ReviewPoints = json::List<std::string>::Empty();
  o.Changes = std::move(changes);
  return o;
}

// The hash of the source passed in becomes the before-hash. Passing a source with other content is
// how the tests build a stale change.
writegate::Change Chg(const writegate::Snapshot& src, std::string content) {
  return writegate::Change{src.Path, src.SHA256, std::move(content)};
}

TEST(Finish, Refusals) {
  // The sources differ in what their content rules depend on: line feeds, CR LF, a BOM, Go, JSON
  // with an upper-case extension, and a file that does not exist yet.
  const auto a = Src("a.txt", "alpha\n");
  const auto crlf = Src("w.txt", "one\r\ntwo\r\n");
  const auto bom = Src("b.txt", "\xEF\xBB\xBFtext");
  const auto go = Src("main.go", "package main\n");
  const auto js = Src("conf.JSON", "{}");
  const auto fresh = writegate::Snapshot{"new.md", "absent", ""};
  json::List<writegate::Snapshot> srcs = {a, crlf, bom, go, js, fresh};
  // Ten more bring the list to 16 sources, the most that New allows, so that a full set of changes
  // can touch each path once.
  for (int i = 0; i < 10; ++i) srcs.push_back(Src("f" + std::to_string(i) + ".txt", "x"));

  // Covers the first n sources in the order of srcs. It serves the cases that are refused with
  // P2_SCOPE over the grant or the scene.
  auto many = [&](size_t n) {
    json::List<writegate::Change> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Chg(srcs[i], srcs[i].Content + "more\r\n"));
    return out;
  };
  // Sixteen changes that pass every content rule.
  auto sixteen = [&] {
    json::List<writegate::Change> out = {
        Chg(a, "b"),    Chg(crlf, "x\r\n"), Chg(bom, "\xEF\xBB\xBFy"), Chg(go, "package main\n\nfunc main() {}\n"),
        Chg(js, "[1]"), Chg(fresh, "hello")};
    // The six special sources fill places 0 to 5, so f0.txt to f9.txt start at 6. Adding a special
    // source above means moving this offset too.
    for (int i = 0; i < 10; ++i) out.push_back(Chg(srcs[6 + i], "y"));
    return out;
  };
  // A change that breaks the permission, path, before-hash or size rules gives P2_SCOPE, while one
  // whose text is unsuitable for its file gives P2_INVALID. The case with 17 changes also names
  // a.txt twice, yet reports P2_INVALID, so the count is checked before the paths.
  struct Case {
    std::string name;
    std::function<void(Snapshot&, Outcome&)> edit;
    std::string want;
  } cases[] = {
      {"plain", [](Snapshot&, Outcome&) {}, ""},
      {"in review", [](Snapshot& s, Outcome&) { s.State = "review"; }, "P2_SCOPE"},
      {"without grant", [](Snapshot& s, Outcome&) { s.Grant.reset(); }, "P2_SCOPE"},
      {"scope changed since the grant", [](Snapshot& s, Outcome&) { s.Scope.MaxCalls = 3; }, "P2_SCOPE"},
      {"blank summary", [](Snapshot&, Outcome& o) { o.Summary = "\u2003"; }, "P2_INVALID"},
      {"summary of 8001 bytes", [](Snapshot&, Outcome& o) { o.Summary.assign(8001, 's'); }, "P2_INVALID"},
      {"content of 131072 bytes", [](Snapshot&, Outcome& o) { o.Content.assign(131072, 'c'); }, ""},
      {"content of 131073 bytes", [](Snapshot&, Outcome& o) { o.Content.assign(131073, 'c'); }, "P2_INVALID"},
      {"9 review points", [](Snapshot&, Outcome& o) { o.ReviewPoints = std::vector<std::string>(9, "p"); },
       "P2_INVALID"},
      {"a blank review point",
       [](Snapshot&, Outcome& o) {
         // The count is within the limit, so the empty second item is what gets refused.
         o.ReviewPoints = {"p", ""};
       },
       "P2_INVALID"},
      {"16 changes", [&](Snapshot&, Outcome& o) { o.Changes = sixteen(); }, ""},
      {"17 changes", [&](Snapshot&, Outcome& o) { o.Changes = sixteen(), o.Changes.push_back(Chg(a, "z")); },
       "P2_INVALID"},
      {"20 artifacts", [](Snapshot& s, Outcome&) { s.Artifacts.resize(20); }, "P2_INVALID"},
      {"19 artifacts", [](Snapshot& s, Outcome&) { s.Artifacts.resize(19); }, ""},
      {"changes without write", [&](Snapshot& s, Outcome& o) { s.Grant->Write = false, o.Changes = many(1); },
       "P2_SCOPE"},
      {"changes outside coding",
       [&](Snapshot& s, Outcome& o) {
         // The grant is renewed after the edit, so the scene alone causes the refusal. Protocol 0
         // keeps the citation rules of the knowledge scene out of it.
         s.Scene = "knowledge", s.Protocol = 0, s.Grant->ScopeHash = s.ScopeHash(), o.Changes = many(1);
       },
       "P2_SCOPE"},
      {"a path that is no source", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(Src("other.txt", "x"), "y")}; },
       "P2_SCOPE"},
      {"a path in another case", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(Src("A.txt", "alpha\n"), "y")}; },
       "P2_SCOPE"},
      {"two changes to one path",
       [&](Snapshot&, Outcome& o) {
         o.Changes = {Chg(a, "x"), Chg(a, "y")};
       },
       "P2_SCOPE"},
      {"a stale before-hash", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(Src("a.txt", "old"), "y")}; }, "P2_SCOPE"},
      {"absent for an existing file",
       [&](Snapshot&, Outcome& o) {
         // The word "absent" as before-hash claims that the file does not exist. It is right for
         // new.md but not for a file with content.
         o.Changes = {writegate::Change{"a.txt", "absent", "y"}};
       },
       "P2_SCOPE"},
      {"a NUL byte", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(a, std::string("x\0y", 3))}; }, "P2_SCOPE"},
      {"262144 bytes", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(a, std::string(262144, 'x'))}; }, ""},
      {"262145 bytes", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(a, std::string(262145, 'x'))}; }, "P2_SCOPE"},
      {"a BOM added", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(a, "\xEF\xBB\xBFx")}; }, "P2_INVALID"},
      {"a BOM dropped", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(bom, "text")}; }, "P2_INVALID"},
      {"a bare line feed in a CR LF file", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(crlf, "one\r\ntwo\n")}; },
       "P2_INVALID"},
      {"CR LF kept without a final line end", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(crlf, "one\r\ntwo")}; },
       ""},
      {"bare line feeds in a line-feed file", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(a, "x\ny\n")}; }, ""},
      {"Go that does not parse", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(go, "func main() {}\n")}; },
       "P2_INVALID"},
      {"JSON by an upper-case extension", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(js, "{")}; }, "P2_INVALID"},
      {"an empty text", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(a, " \n")}; }, "P2_INVALID"},
      {"invalid UTF-8", [&](Snapshot&, Outcome& o) { o.Changes = {Chg(a, "\xff")}; }, "P2_INVALID"},
      {"scene rules from protocol 2",
       [](Snapshot& s, Outcome&) { s.Scene = "knowledge", s.Grant->ScopeHash = s.ScopeHash(); }, "P2_CITATION"},
      {"no scene rules below protocol 2",
       [](Snapshot& s, Outcome&) { s.Scene = "knowledge", s.Protocol = 1, s.Grant->ScopeHash = s.ScopeHash(); }, ""},
  };
  for (const auto& c : cases) {
    Snapshot s = Working(srcs);
    Outcome o = Out();
    c.edit(s, o);
    const Snapshot before = s;
    EXPECT_EQ(Code(Finish(s, o)), c.want) << c.name;
    if (!c.want.empty()) {
      // Nothing may be left behind by a refusal, neither an artifact nor a new state, so a
      // corrected outcome can be sent again.
      EXPECT_EQ(s, before) << c.name;
    }
  }
}

TEST(Finish, AppendsVersionedArtifacts) {
  const auto a = Src("a.txt", "alpha\n");
  Snapshot s = Working({a});
  // A successful Finish clears the error, unlike Understand, which keeps it.
  s.Error = "P2_EARLIER";
  Outcome first = Out({Chg(a, "beta\n")});
  ASSERT_EQ(Code(Finish(s, first)), "");
  EXPECT_EQ(s.State, kReview);
  EXPECT_EQ(s.Error, "");
  ASSERT_EQ(s.Artifacts.size(), 1u);
  EXPECT_EQ(s.Artifacts[0].Version, 1);
  EXPECT_EQ(s.Artifacts[0].Instruction, "");
  // The hash is taken over the outcome alone, so marking the artifact as accepted or applied later
  // does not change it.
  EXPECT_EQ(s.Artifacts[0].Hash, ResultHash(first));
  EXPECT_EQ(s.Artifacts[0].Outcome, first);
  // The text starts with the quote that closes the hash value. It fixes the members that follow
  // the hash, and shows that the receipt is left out until there is one.
  const std::string tail = R"(","accepted":false,"applied":false,"fulfillment":{"receiptEvidence":"",)"
                           R"("files":null,"checks":null,"rendered":false,"sent":false,"messageId":"","error":""}})";
  EXPECT_TRUE(text::HasSuffix(json::Write(s.Artifacts[0]), "\"hash\":\"" + ResultHash(first) + tail));

  // The first artifact is applied; the next change is made against its content.
  s.Artifacts[0].Applied = true;
  // Revise returns the workflow to working. The grant still holds, since neither the artifacts nor
  // the instruction belong to the scope hash.
  ASSERT_EQ(Code(Apply(s, Command{s.TaskID, s.Revision, "r", "revise", "shorter", "", false})), "");
  // This change carries the hash of "alpha\n", but with the first artifact applied the file now
  // reads "beta\n". Changes are checked against CurrentSources and not against the original
  // sources, so it is refused.
  Outcome stale = Out({Chg(a, "gamma\n")});
  EXPECT_EQ(Code(Finish(s, stale)), "P2_SCOPE");
  // The same new content with the hash of "beta\n" passes. The refusal before it left the state at
  // working, so no further command is needed.
  Outcome second = Out({Chg(Src("a.txt", "beta\n"), "gamma\n")});
  second.Scene.Citations = {Citation{"a.txt", writegate::ContentHash("beta\n"), 1, 1, "beta"}};
  ASSERT_EQ(Code(Finish(s, second)), "");
  ASSERT_EQ(s.Artifacts.size(), 2u);
  EXPECT_EQ(s.Artifacts[1].Version, 2);
  // The artifact keeps the instruction that led to it. The first one has an empty instruction
  // because nothing had been revised yet.
  EXPECT_EQ(s.Artifacts[1].Instruction, "shorter");
  EXPECT_EQ(s.Artifacts[1].Hash, ResultHash(second));

  // The stored artifact hashes the same after a store round trip.
  Snapshot back;
  ASSERT_TRUE(json::Read(json::Write(s), back));
  // The hash is computed from the outcome as read back, so anything lost or altered in the store
  // would show as a mismatch with the hash kept beside it.
  EXPECT_EQ(ResultHash(back.Artifacts[1].Outcome), s.Artifacts[1].Hash);
}

}  // namespace
}  // namespace zek::workflow
