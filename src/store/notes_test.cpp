/*
 * Runs the note and snippet functions against a real store opened in a temporary folder, with a
 * fresh project and task made for each test. The checks mostly write through one function and read
 * back through another, so the returned record and the stored row are compared. Steps build on
 * each other within a test: later counts and lists depend on rows saved earlier.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/internal.h"
#include "store/notes.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/testutil.h"

namespace zek::store {
namespace {

using testing::MustOpen;
using testing::RawText;
using testing::TempDir;

class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustOpen(dir_ / "zek.db");
    ASSERT_TRUE(store_);
    project_ = CreateProject(*store_, ctx_, "P", "", {})->ID;
    task_ = CreateTask(*store_, ctx_, project_, "T")->ID;
  }
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::string project_, task_;
  Ctx ctx_;
};

TEST_F(NotesTest, Notes) {
  EXPECT_EQ(*GetNote(*store_, ctx_, task_), (Note{task_, "", ""}));
  auto saved = SetNote(*store_, ctx_, task_, "  keep the blanks \n");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Text, "  keep the blanks \n");
  EXPECT_EQ(*GetNote(*store_, ctx_, task_), *saved);
  // Both saves write the same text, so only the time can differ; the pause lets the later time
  // text compare greater.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto again = SetNote(*store_, ctx_, task_, "  keep the blanks \n");
  EXPECT_GT(again->UpdatedAt, saved->UpdatedAt);
  EXPECT_EQ(RawText(DB(*store_), "SELECT count(*) FROM task_notes"), "1");

  // U+3000 is the ideographic space, so blankness has to cover more than ASCII whitespace.
  auto blank = SetNote(*store_, ctx_, task_, " \n\t\u3000");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, (Note{task_, "", ""}));
  EXPECT_EQ(*GetNote(*store_, ctx_, task_), (Note{task_, "", ""}));
  EXPECT_EQ(RawText(DB(*store_), "SELECT count(*) FROM task_notes"), "0");

  // The insert relies on the database to refuse a note for a task that doesn't exist; SetNote
  // makes no check itself.
  auto orphan = SetNote(*store_, ctx_, "no-task", "text");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Text(), "FOREIGN KEY constraint failed");

  ASSERT_TRUE(SetNote(*store_, ctx_, task_, "x"));
  ASSERT_TRUE(DeleteTask(*store_, ctx_, task_));
  EXPECT_EQ(GetNote(*store_, ctx_, task_)->Text, "");
}

TEST_F(NotesTest, Snippets) {
  EXPECT_EQ(json::Write(*ListSnippets(*store_, ctx_, "")), "[]");
  // The empty first field asks for an insert, which keeps the passed use count of 5.
  auto global = SaveSnippet(*store_, ctx_, Snippet{"", "Build", "make -j4", "", 0, 5, "", ""});
  ASSERT_TRUE(global) << global.error().Text();
  EXPECT_EQ(global->ID.substr(0, 3), "sn-");
  EXPECT_EQ(global->Uses, 5);
  EXPECT_EQ(global->CreatedAt, global->UpdatedAt);
  auto mine = SaveSnippet(*store_, ctx_, Snippet{"", "Test", "ctest", project_, 1, 0, "", ""});
  // The project "other" was never created, yet the save succeeds: a snippet's project id isn't
  // checked.
  auto other = SaveSnippet(*store_, ctx_, Snippet{"", "Lint", "lint", "other", 0, 0, "", ""});
  ASSERT_TRUE(mine && other);

  auto ids = [&](std::string_view project) {
    std::string out;
    auto list = ListSnippets(*store_, ctx_, project);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& s : *list) out += s.Title + " ";
    }
    return out;
  };
  // Build has the empty project id and so precedes Test; Lint belongs elsewhere and is absent.
  EXPECT_EQ(ids(project_), "Build Test ");
  EXPECT_EQ(ids(""), "Build ");
  EXPECT_EQ((*ListSnippets(*store_, ctx_, project_))[0], *global);

  for (auto [title, body] : std::vector<std::pair<std::string, std::string>>{{"  ", "b"}, {"t", ""}}) {
    auto r = SaveSnippet(*store_, ctx_, Snippet{"", title, body, "", 0, 0, "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "store: snippet needs a title and a body");
  }
  EXPECT_TRUE(Is(SaveSnippet(*store_, ctx_, Snippet{"sn-nope", "t", "b", "", 0, 0, "", ""}).error(), kNotFound));

  // An update keeps the stored use count; the record returned says what was
  // passed.
  Snippet edit = *global;
  edit.Uses = 0;
  edit.Body = "make -j8";
  auto edited = SaveSnippet(*store_, ctx_, edit);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Uses, 0);
  EXPECT_EQ((*ListSnippets(*store_, ctx_, ""))[0].Uses, 5);
  EXPECT_EQ((*ListSnippets(*store_, ctx_, ""))[0].Body, "make -j8");

  std::string before = (*ListSnippets(*store_, ctx_, ""))[0].UpdatedAt;
  ASSERT_TRUE(UseSnippet(*store_, ctx_, global->ID));
  ASSERT_TRUE(UseSnippet(*store_, ctx_, global->ID));
  auto used = (*ListSnippets(*store_, ctx_, ""))[0];
  // Inserted with 5, untouched by the edit that passed 0, then used twice: 5 + 2 = 7.
  EXPECT_EQ(used.Uses, 7);
  EXPECT_GT(used.UpdatedAt, before);
  EXPECT_TRUE(UseSnippet(*store_, ctx_, "sn-nope"));

  ASSERT_TRUE(DeleteSnippet(*store_, ctx_, mine->ID));
  // The first delete removed the row, so the second matches nothing and reports kNotFound.
  EXPECT_TRUE(Is(DeleteSnippet(*store_, ctx_, mine->ID).error(), kNotFound));
  EXPECT_EQ(ids(project_), "Build ");
}

}  // namespace
}  // namespace zek::store
