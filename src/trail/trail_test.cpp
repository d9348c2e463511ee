/*
 * Checks the trail's Markdown views against golden files, the JSON form of evidence and entries in
 * both directions, and the extraction of conclusions from well-formed, broken and very large
 * answers. One hand-built fixture feeds both views and the entry's JSON test, so a change to it
 * can alter several expected results at once. The extraction cases are a table whose names are
 * printed on failure.
 */
#include "trail/trail.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace zek::trail {
namespace {

// Reads in binary, so the comparison is byte for byte. A missing file fails the test by name and
// yields an empty string; EXPECT is used because gtest's ASSERT macros need a function that
// returns void.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(ZEK_TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Dereferences the result unchecked: `s` must be a valid RFC 3339 time.
Time At(std::string_view s) { return *Time::ParseRFC3339(s); }

// Pass nullopt for an exit code that is not known; 0 is a known code and is shown.
Evidence Cmd(std::string cmd, std::optional<int64_t> exit) {
  Evidence e;
  e.Cmd = std::move(cmd);
  e.Exit = exit;
  return e;
}

// Two rounds of a task: triplets, a machine check, failures, a note, a
// route switch outside the rounds, milestones.
std::vector<Entry> Fixture() {
  std::vector<Entry> v;
  // The reference returned points into `v` and may dangle after the next add, since push_back can
  // move the elements. Each use therefore ends before another entry is added.
  auto add = [&](int64_t seq, std::string run, std::string sub, std::string_view kind,
                 std::string conclusion) -> Entry& {
    Entry e;
    e.ID = "e" + std::to_string(seq);
    e.TaskID = "t1";
    e.RunID = std::move(run);
    e.SubtaskID = std::move(sub);
    e.Seq = seq;
    e.Kind = std::string(kind);
    e.Conclusion = std::move(conclusion);
    v.push_back(std::move(e));
    return v.back();
  };
  {
    Entry& e = add(1, "r1", "s1", kKindTriplet, "解析器已支持嵌套块");
    Evidence path;
    path.Path = "parser.go";
    path.Line = 42;
    e.Evidence = {path, Cmd("go test ./...", 0)};
    // Filled by position: tokens in, tokens out, amount, currency, tier, seconds.
    e.Cost = Cost{1200, 300, 0.0125, "USD", "local_est", 12.5};
    // By position too: vendor, model, speed, account, channel, role.
    e.Origin = Origin{"anthropic", "opus5", "deep", "acct-1", "sub", "worker"};
    e.CreatedAt = At("2026-12-14T19:06:42.1Z");
  }
  {
    Entry& e = add(2, "r1", "s2", kKindVerify, "通过");
    Evidence note;
    note.Note = "见日志";
    // Two kinds of pointer in one check: a command with a non-zero exit code and a bare note.
    e.Evidence = {Cmd("go vet ./...", 1), note};
    e.CreatedAt = At("2026-12-14T19:07:00Z");
  }
  add(3, "r1", "s3", kKindFailure, "超时").CreatedAt = At("2026-12-14T19:08:00Z");
  {
    // A note with no subtask: ForLead skips it, while ExportMD prints it through its branch for
    // other kinds.
    Entry& e = add(4, "r1", "", kKindNote, "本轮结束");
    e.Milestone = true;
    e.CreatedAt = At("2026-12-14T19:09:00Z");
  }
  {
    // Has no evidence, cost or time, and neither account nor channel, so it covers the
    // placeholders and the short origin.
    Entry& e = add(5, "r2", "s4", kKindTriplet, "完成");
    e.Origin = Origin{"openai", "gpt56sol", "std", "", "", "worker"};
    e.Milestone = true;  // and the zero time
  }
  // Belongs to no round and sits between entries of r2, so the export changes its heading twice
  // here.
  add(6, "", "", kKindSwitch, "路线由 eco 切换到 fast").CreatedAt = At("2026-12-15T08:00:00Z");
  add(7, "r2", "s5", kKindFailure, "auth").CreatedAt = At("2026-12-15T08:01:00Z");
  {
    Entry& e = add(8, "r2", "s6", kKindTriplet, "部分完成");
    Evidence ref, path;
    ref.Ref = "PR #12";
    path.Path = "a.go";
    e.Evidence = {ref, path};
    // No input tokens, no amount and no currency: the cost reads "0→50 tok · unknown".
    e.Cost = Cost{0, 50, 0, "", "unknown", 0};
    e.Origin = Origin{"google", "gem3pro", "fast", "", "api", "worker"};
    e.CreatedAt = At("2026-12-15T08:02:03.999Z");
  }
  return v;
}

TEST(Render, ForLeadMatchesGoldenFiles) {
  EXPECT_EQ(ForLead(Fixture(), ""), Golden("for_lead_all.md"));
  EXPECT_EQ(ForLead(Fixture(), "r1"), Golden("for_lead_r1.md"));
  EXPECT_EQ(ForLead({}, ""), Golden("for_lead_empty.md"));
  // A round that does not exist must read exactly like an empty trail, hence the same golden file.
  EXPECT_EQ(ForLead(Fixture(), "no-such-round"), Golden("for_lead_empty.md"));
}

TEST(Render, ExportMDSortsBySeqAndMatchesGoldenFile) {
  auto entries = Fixture();
  std::reverse(entries.begin(), entries.end());
  // The reversal gives Seq 8 down to 1; the swap then makes it 8, 4, 6, 5, 7, 3, 2, 1. The input
  // is thus neither ascending nor descending, and only a real sort passes.
  std::swap(entries[1], entries[4]);
  EXPECT_EQ(ExportMD("登录重构", entries), Golden("export.md"));
}

TEST(Evidence, FormatsAndJson) {
  struct Case {
    Evidence e;
    std::string text, json;
  };
  // `neg` and `both` show where text and JSON part: a line of -1 is hidden in the text but written
  // to the JSON, and a command hides the path in the text while the JSON keeps both.
  Evidence path3, path0, neg, ref, note, both;
  path3.Path = "a.go";
  path3.Line = 3;
  path0.Path = "a.go";
  neg.Path = "a.go";
  neg.Line = -1;
  ref.Ref = "https://example.test/pr/1";
  note.Note = "注意";
  both = Cmd("make", 2);
  both.Path = "Makefile";
  std::vector<Case> cases = {
      {Cmd("go test", 0), "`go test` → exit 0", R"({"cmd":"go test","exit":0})"},
      {Cmd("ls", std::nullopt), "`ls`", R"({"cmd":"ls"})"},
      {path3, "a.go:3", R"({"path":"a.go","line":3})"},
      {path0, "a.go", R"({"path":"a.go"})"},
      {neg, "a.go", R"({"path":"a.go","line":-1})"},
      {ref, "https://example.test/pr/1", R"({"ref":"https://example.test/pr/1"})"},
      {note, "注意", R"({"note":"注意"})"},
      {Evidence{}, "", "{}"},
      {both, "`make` → exit 2", R"({"path":"Makefile","cmd":"make","exit":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEvidence(c.e), c.text) << c.json;
    // The same string is checked both ways, so a member left out when empty must also read back as
    // its default.
    EXPECT_EQ(json::Write(c.e), c.json);
    EXPECT_EQ(*json::Decode<Evidence>(c.json), c.e) << c.json;
  }
}

TEST(Entry, JsonForm) {
  Entry e = Fixture()[0];
  // The members stand in the order of JsonFields. Evidence leaves out its empty members, while the
  // entry writes even a false milestone.
  std::string want =
      R"({"id":"e1","taskId":"t1","runId":"r1","subtaskId":"s1","seq":1,"kind":"triplet",)"
      R"("conclusion":"解析器已支持嵌套块","evidence":[{"path":"parser.go","line":42},{"cmd":"go test ./...","exit":0}],)"
      R"("cost":{"tokensIn":1200,"tokensOut":300,"amount":0.0125,"currency":"USD","tier":"local_est","seconds":12.5},)"
      R"("origin":{"vendor":"anthropic","model":"opus5","speed":"deep","accountId":"acct-1","channel":"sub","role":"worker"},)"
      R"("milestone":false,"createdAt":"2026-12-14T19:06:42.1Z"})";
  EXPECT_EQ(json::Write(e), want);
  EXPECT_EQ(*json::Decode<Entry>(want), e);
}

TEST(Extract, FindsTheConclusion) {
  // 300 characters but 900 bytes, so a limit counted in bytes would fail the cases at the
  // boundary.
  std::string cn300;
  for (int i = 0; i < 300; ++i) cn300 += "字";
  struct Case {
    std::string name, answer;
    bool found;
    std::string conclusion, evidence;
  };
  // Each case gives the answer, whether an object is found, the conclusion or preview, and the
  // evidence as JSON; "[]" there also proves that the list is not null. With a capital JSON tag
  // the fence does not match, so only the unfenced search can find the object, and a capital
  // member name defeats that as well. In "invalid bytes cut" the bad byte counts as one character,
  // so 299 of the 300 others remain: the substr drops one of three bytes.
  std::vector<Case> cases = {
      {"fenced json block",
       "Done.\n```json\n{\"conclusion\": \"ok\", \"evidence\": [{\"path\": \"a.go\", \"line\": 3}]}\n```\n", true, "ok",
       R"([{"path":"a.go","line":3}])"},
      {"later block without conclusion",
       "```json\n{\"conclusion\": \"first\"}\n```\nthen\n```\n{\"summary\": \"x\"}\n```", true, "first", "[]"},
      {"later block with a wrong type", "```json\n{\"conclusion\": \"first\"}\n```\n```json\n{\"conclusion\": 5}\n```",
       true, "first", "[]"},
      {"unfenced tail with prose after", "I did it.\n{\"conclusion\": \"done\"} That is all, thanks!", true, "done",
       "[]"},
      {"broken tail, good fence", "```json\n{\"conclusion\":\"a\"}\n```\nand {\"conclusion\": oops", true, "a", "[]"},
      {"tail tried before fences", "```json\n{\"conclusion\":\"fenced\"}\n```\n{\"conclusion\": \"tail\"}", true,
       "tail", "[]"},
      {"capital JSON tag: only the tail", "```JSON\n{\"conclusion\": \"y\"}\n```", true, "y", "[]"},
      {"capital JSON tag, capital member", "```JSON\n{\"Conclusion\": \"y\"}\n```", false,
       "```JSON\n{\"Conclusion\": \"y\"}\n```", "[]"},
      {"fenced capital member", "```json\n{\"Conclusion\": \" Cap \", \"EVIDENCE\": null}\n```", true, "Cap", "[]"},
      {"nested braces",
       "```\n{\"conclusion\": \"n\", \"extra\": {\"k\": {}}, \"evidence\": [{\"cmd\": \"x\", \"exit\": 0}]}\n```", true,
       "n", R"([{"cmd":"x","exit":0}])"},
      {"blank conclusion", "  \n{\"conclusion\": \"   \"}\n ", false, "{\"conclusion\": \"   \"}", "[]"},
      {"trims go white space", "\u3000 ```json\n{\"conclusion\": \"\u00a0x\u3000\"}\n``` \u00a0", true, "x", "[]"},
      {"300 characters", cn300, false, cn300, "[]"},
      {"301 characters", cn300 + "尾", false, cn300 + "…", "[]"},
      {"invalid bytes cut", "\xff" + cn300, false, "\xef\xbf\xbd" + cn300.substr(0, cn300.size() - 3) + "…", "[]"},
      {"empty", "", false, "", "[]"},
  };
  for (const auto& c : cases) {
    Extraction x = Extract(c.answer);
    EXPECT_EQ(x.Found, c.found) << c.name;
    EXPECT_EQ(x.Conclusion, c.conclusion) << c.name;
    EXPECT_EQ(json::Write(x.Evidence), c.evidence) << c.name;
  }
}

TEST(Extract, HugeAnswerWithManyFences) {
  std::string answer;
  // Each of these blocks matches the fence pattern, but its conclusion is a number and cannot be
  // read as a string.
  for (int i = 0; i < 20000; ++i) answer += "```json\n{\"conclusion\": 1}\n```\n";
  // The only usable object comes last. All 20001 blocks are still scanned before the first is
  // tried, so the test also exercises the cost of the scan.
  answer += "```json\n{\"conclusion\": \"last\"}\n```";
  EXPECT_EQ(Extract(answer).Conclusion, "last");
  // A fence and a brace that never close, followed by 1 MiB of text: the pattern must search to
  // the end and give up, and the tail mark does not occur either.
  std::string unclosed = "```json\n{" + std::string(1 << 20, 'x');
  EXPECT_FALSE(Extract(unclosed).Found);
}

}  // namespace
}  // namespace zek::trail
