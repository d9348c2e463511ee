/*
 * Checks the note, snippet and database copy services through their JSON calls, together with the
 * audit entries and events they leave behind. The lists of entries and events are compared whole
 * and in order, so adding, removing or moving a call that succeeds changes what the later checks
 * expect. Refused calls are mixed in on purpose, to show that they leave no trace. The last test
 * edits the copy's metadata file on disk to see the status change.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "app/fixture_test.h"
#include "store/notes.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testutil::ServiceFixture;

class NoteServiceTest : public ServiceFixture {
 protected:
  // n counts copies, not bytes: 100000 copies of a character that takes three bytes in UTF-8 make
  // 300000 bytes.
  std::string Repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  }
  std::string SaveArgs(const std::string& task, std::string_view text) {
    return "[" + json::Write(task) + "," + json::Write(text) + "]";
  }
};

TEST_F(NoteServiceTest, SaveGetAndLimits) {
  std::string t = NewTask(NewProject());
  // A task without a note is answered with an empty note, not an error.
  EXPECT_EQ(Call("NoteService.Get", "[\"" + t + "\"]"), R"({"taskId":")" + t + R"(","text":"","updatedAt":""})");

  // Exactly at the limit in characters but three times over it in bytes, so a limit that counted
  // bytes would refuse it.
  std::string full = Repeat("中", 100000);
  auto saved = CallAs<store::Note>("NoteService.Save", SaveArgs(t, full));
  EXPECT_EQ(saved.Text, full);
  EXPECT_FALSE(saved.UpdatedAt.empty());
  EXPECT_EQ(CallAs<store::Note>("NoteService.Get", "[\"" + t + "\"]"), saved);
  EXPECT_EQ(Call("NoteService.Save", SaveArgs(t, full + "中")), "error: ZEK_INVALID_ARGUMENT: note is too long");
  // SaveNote asks for the owner before it looks for an empty ID, so this answer also shows that
  // the owner check lets an empty ID through.
  EXPECT_EQ(Call("NoteService.Save", SaveArgs("", "x")), "error: ZEK_INVALID_ARGUMENT: task is required");
  EXPECT_EQ(Call("NoteService.Get", R"([""])"), "error: ZEK_INVALID_ARGUMENT: task is required");
  EXPECT_EQ(CallAs<store::Note>("NoteService.Get", "[\"" + t + "\"]").Text, full);

  // Blanks delete it.
  auto cleared = CallAs<store::Note>("NoteService.Save", SaveArgs(t, " \u3000\n"));
  EXPECT_EQ(cleared.Text, "");
  EXPECT_EQ(cleared.UpdatedAt, "");
  EXPECT_EQ(CallAs<store::Note>("NoteService.Get", "[\"" + t + "\"]").Text, "");
  // One event for the full note and one for clearing it; the refused saves emit nothing.
  EXPECT_EQ(Emitted("notes:changed"), (std::vector<std::string>{json::Write(t), json::Write(t)}));

  std::string theirs = NewTask(NewProject());
  StartWorkflow(theirs, "p-1");
  EXPECT_EQ(Call("NoteService.Get", "[\"" + theirs + "\"]"), "error: P2_OWNER");
  EXPECT_EQ(Call("NoteService.Save", SaveArgs(theirs, "x")), "error: P2_OWNER");
  EXPECT_EQ(Emitted("notes:changed").size(), 2u);
}

TEST_F(NoteServiceTest, Snippets) {
  std::string p = NewProject();
  EXPECT_EQ(Call("SnippetService.List", "[\"" + p + "\"]"), "[]");
  auto save = [&](std::string json) { return CallAs<store::Snippet>("SnippetService.Save", "[" + json + "]"); };
  // The title is trimmed at both ends but the body just at its end, so the leading tab survives.
  auto global = save(R"({"title":"  ls  ","body":"\tls -la \n\r\n  \n","uses":0})");
  EXPECT_EQ(global.Title, "ls");
  EXPECT_EQ(global.Body, "\tls -la");
  EXPECT_TRUE(global.ID.starts_with("sn-"));
  auto five = save(R"({"title":"five","body":"b","projectId":")" + p + R"(","uses":5})");
  auto two = save(R"({"title":"two","body":"b","projectId":")" + p + R"(","uses":2})");
  // With nine uses it would lead the project's snippets if the list did not filter by project.
  auto other = save(R"({"title":"other","body":"b","projectId":"elsewhere","uses":9})");
  // Refusals change nothing.
  for (std::string bad : {R"({"title":" ","body":"b"})", R"({"title":"t","body":" \n\t"})"}) {
    // Trimming the body stops at a final tab, so the second body reaches the blank check whole and
    // is refused there.
    EXPECT_EQ(Call("SnippetService.Save", "[" + bad + "]"),
              "error: ZEK_INVALID_ARGUMENT: snippet needs a title and a body");
  }
  EXPECT_EQ(Call("SnippetService.Save", R"([{"id":"sn-nope","title":"t","body":"b"}])"),
            "error: ZEK_NOT_FOUND: store: not found");

  // Global first, then the project's by uses; another project's are not shown.
  ASSERT_EQ(Call("SnippetService.Use", "[\"" + two.ID + "\"]"), "null");
  ASSERT_EQ(Call("SnippetService.Use", "[\"" + two.ID + "\"]"), "null");
  ASSERT_EQ(Call("SnippetService.Use", "[\"" + two.ID + "\"]"), "null");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& s : CallAs<std::vector<store::Snippet>>("SnippetService.List", "[\"" + p + "\"]")) {
      out.push_back(s.Title + ":" + std::to_string(s.Uses));
    }
    return out;
  };
  // Three uses raised two from 2 to 5. On that tie the stable sort keeps the order the store gave;
  // the next use breaks it.
  EXPECT_EQ(ids(), (std::vector<std::string>{"ls:0", "five:5", "two:5"}));
  ASSERT_EQ(Call("SnippetService.Use", "[\"" + two.ID + "\"]"), "null");
  EXPECT_EQ(ids(), (std::vector<std::string>{"ls:0", "two:6", "five:5"}));

  // An edit keeps the caller's uses and creation time in its answer.
  global.Title = "list";
  auto edited = CallAs<store::Snippet>("SnippetService.Save", "[" + json::Write(global) + "]");
  EXPECT_EQ(edited.ID, global.ID);
  EXPECT_EQ(edited.CreatedAt, global.CreatedAt);

  EXPECT_EQ(Call("SnippetService.Delete", "[\"" + five.ID + "\"]"), "null");
  EXPECT_EQ(Call("SnippetService.Delete", "[\"" + five.ID + "\"]"), "error: ZEK_NOT_FOUND: store: not found");
  // Using a deleted snippet is no error, unlike deleting it again.
  EXPECT_EQ(Call("SnippetService.Use", "[\"" + five.ID + "\"]"), "null");
  EXPECT_EQ(Audit("snippet.delete"), (std::vector<std::string>{five.ID + "|"}));
  // Titles are recorded as they stood after trimming at each save, hence both ls and list for the
  // same ID.
  EXPECT_EQ(Audit("snippet.save"), (std::vector<std::string>{global.ID + "|ls", five.ID + "|five", two.ID + "|two",
                                                             other.ID + "|other", global.ID + "|list"}));
  // Five saves and one delete make six events. Uses, refused saves and the failed second delete
  // emit none.
  EXPECT_EQ(Emitted("snippets:changed"),
            (std::vector<std::string>{json::Write(global.ID), json::Write(five.ID), json::Write(two.ID),
                                      json::Write(other.ID), json::Write(global.ID), json::Write(five.ID)}));
}

TEST_F(NoteServiceTest, DatabaseSnapshot) {
  std::string path = DataDir() + "/zek.db.preupgrade";
  auto none = json::Parse(Call("MaintenanceService.SnapshotStatus", "[]"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetString("path"), path);
  EXPECT_FALSE(none->Get("exists")->AsBool());
  EXPECT_TRUE(none->Get("meta")->IsNull());
  EXPECT_FALSE(none->GetString("error").empty());

  auto meta = CallAs<store::SnapshotMeta>("MaintenanceService.CreateSnapshot", "[]");
  EXPECT_EQ(meta.AppVersion, "zek");
  EXPECT_EQ(meta.SchemaVersion, store::Store::LatestSchemaVersion());
  auto status = json::Parse(Call("MaintenanceService.SnapshotStatus", "[]"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Get("exists")->AsBool());
  EXPECT_EQ(status->GetString("error"), "");
  EXPECT_EQ(status->Get("meta")->GetString("appVersion"), "zek");

  // The audit detail is the creation time in its long text form.
  auto audit = Audit("db.snapshot");
  ASSERT_EQ(audit.size(), 1u);
  std::string when = meta.CreatedAt.Format("%Y-%m-%d %H:%M:%S");
  std::string frac = meta.CreatedAt.FormatRFC3339Nano();  // "...:05.5Z" or "...:05Z"
  // The part up to the seconds is 19 characters and the final Z is one. A text ending in ":05.5Z"
  // is 22 long, so substr(19, 2) gives ".5"; without a fraction it is 20 long and the result is
  // empty.
  frac = frac.substr(19, frac.size() - 20);
  EXPECT_EQ(audit[0], path + "|" + when + frac + " +0000 UTC");

  // A metadata file that disagrees makes the copy unusable.
  std::string meta_path = path + ".meta.json";
  std::string text = zek::testing::ReadFile(meta_path);
  std::string bytes = "\"bytes\": " + std::to_string(meta.Bytes);
  auto at = text.find(bytes);
  ASSERT_NE(at, std::string::npos) << text;
  // The JSON stays valid and the copy itself is untouched. Just the recorded size is one too high,
  // so the refusal comes from that mismatch.
  text.replace(at, bytes.size(), "\"bytes\": " + std::to_string(meta.Bytes + 1));
  zek::testing::WriteFile(meta_path, text);
  status = json::Parse(Call("MaintenanceService.SnapshotStatus", "[]"));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Get("exists")->AsBool());
  EXPECT_TRUE(status->Get("meta")->IsNull());
  EXPECT_NE(status->GetString("error").find("bytes"), std::string::npos) << status->GetString("error");
}

}  // namespace
}  // namespace zek::app
