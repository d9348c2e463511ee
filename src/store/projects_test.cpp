/*
 * Drives the project, folder and task calls of the store against a database file and compares the
 * returned records with what a later read gives back. The fixture opens a new store in a temporary
 * directory for each test, so row counts start at zero and no test depends on another. Refusals
 * are checked by their sentinel or message, and in several places also by looking at what stayed
 * in the tables. Where the public calls offer no way to reach a state or see a table, the tests go
 * to the database directly through DB().
 */
#include <gtest/gtest.h>

#include "store/internal.h"
#include "store/messages.h"
#include "store/notes.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/testutil.h"

namespace zek::store {
namespace {

using testing::MustOpen;
using testing::RawText;
using testing::TempDir;

class ProjectsTest : public ::testing::Test {
 protected:
  // Opening happens here and not in a constructor because ASSERT_TRUE needs a function returning
  // void. When it fails, the test body is skipped, so the tests can dereference store_ without a
  // check.
  void SetUp() override {
    store_ = MustOpen(dir_ / "zek.db");
    ASSERT_TRUE(store_);
  }
  // The count comes back as text, hence the comparisons with "0" and "1". The table name is
  // formatted into the statement because SQL cannot bind a name as a parameter.
  std::string Count(std::string_view table) {
    return RawText(DB(*store_), fmt::format("SELECT count(*) FROM {}", table));
  }
  // Must stay declared before store_: members are destroyed in reverse order, so the store goes
  // away before the directory that holds its file.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  Ctx ctx_;
};

TEST_F(ProjectsTest, CreateWithAndWithoutRoot) {
  auto bare = CreateProject(*store_, ctx_, "Bare", "", {});
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_TRUE(bare->Dirs.empty());
  // An empty list and a null list are different values, so both are checked: a project without
  // folders has the empty one.
  EXPECT_FALSE(bare->Dirs.IsNull());
  EXPECT_EQ(bare->RootPath, "");
  EXPECT_EQ(bare->WorkMode, "M0");
  EXPECT_EQ(bare->RouteDefault, "eco");
  EXPECT_EQ(bare->Concurrency, 2);
  EXPECT_EQ(bare->Egress, "allowed");
  EXPECT_EQ(Count("project_dirs"), "0");

  provider::Binding main{"anthropic", "claude-x", "fast", "acc-1"};
  // The backslash path shows that the default label is also found with Windows separators:
  // "C:\work\alpha" gives "alpha".
  auto alpha = CreateProjectWithMode(*store_, ctx_, "Alpha", "C:\\work\\alpha", main, "M1", "acc", 3);
  ASSERT_TRUE(alpha) << alpha.error().Text();
  ASSERT_EQ(alpha->Dirs.size(), 1u);
  EXPECT_EQ(alpha->Dirs[0].Label, "alpha");
  EXPECT_EQ(alpha->Dirs[0].Order, 0);
  EXPECT_EQ(alpha->Dirs[0].ID.substr(0, 2), "d-");
  EXPECT_EQ(alpha->RootPath, "C:\\work\\alpha");

  auto read = GetProject(*store_, ctx_, alpha->ID);
  ASSERT_TRUE(read);
  // Compares the whole record, so what creation returns must match the stored row in every
  // compared field.
  EXPECT_EQ(*read, *alpha);
  auto all = ListProjects(*store_, ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], *bare);
  EXPECT_EQ((*all)[1], *alpha);
}

TEST_F(ProjectsTest, CreateRefusals) {
  // 9 is the first value above the allowed range.
  auto conc = CreateProjectWithMode(*store_, ctx_, "P", "/r", {}, "M0", "eco", 9);
  ASSERT_FALSE(conc);
  EXPECT_EQ(conc.error().Text(), "task: concurrency 9 out of range 1..8");
  auto name = CreateProject(*store_, ctx_, "", "/r", {});
  ASSERT_FALSE(name);
  EXPECT_TRUE(Is(name.error(), kProjectNameEmpty));
  // Only the capital letter makes this vendor unknown; "anthropic" is accepted in the test above.
  auto binding = CreateProject(*store_, ctx_, "P", "/r", provider::Binding{"Anthropic", "m", "std", ""});
  ASSERT_FALSE(binding);
  EXPECT_TRUE(Is(binding.error(), provider::ErrUnknownVendor));
  // All three refused calls named a root, so a project or folder row left by a failed creation
  // would show up here.
  EXPECT_EQ(Count("projects"), "0");
  EXPECT_EQ(Count("project_dirs"), "0");
  // A binding naming only a speed is stored unvalidated.
  auto speed_only = CreateProject(*store_, ctx_, "P", "", provider::Binding{"", "", "turbo", ""});
  ASSERT_TRUE(speed_only);
  EXPECT_EQ(GetProject(*store_, ctx_, speed_only->ID)->MainEngine.Speed, "turbo");
}

TEST_F(ProjectsTest, Folders) {
  auto p = CreateProject(*store_, ctx_, "P", "/work/alpha", {});
  ASSERT_TRUE(p);
  auto second = AddProjectDir(*store_, ctx_, p->ID, "/work/beta/", "");
  ASSERT_TRUE(second) << second.error().Text();
  // The root given at creation already took Order 0, so the first added folder gets 1.
  EXPECT_EQ(second->Order, 1);
  EXPECT_EQ(second->Label, "beta");
  auto labelled = AddProjectDir(*store_, ctx_, p->ID, "/srv/gamma", "Gamma files");
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->Label, "Gamma files");
  EXPECT_EQ(labelled->Order, 2);

  auto dup = AddProjectDir(*store_, ctx_, p->ID, "/work/beta/", "");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), kDirAlreadyAdded));
  EXPECT_TRUE(AddProjectDir(*store_, ctx_, p->ID, "/WORK/beta/", ""));  // another case is another path
  auto empty = AddProjectDir(*store_, ctx_, p->ID, "", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), kDirPathEmpty));
  EXPECT_TRUE(Is(AddProjectDir(*store_, ctx_, "nope", "/x", "").error(), kNotFound));

  auto dirs = ListProjectDirs(*store_, ctx_, p->ID);
  ASSERT_TRUE(dirs);
  // The creation root, beta, gamma and the upper-case path make four; the refused additions left
  // no row.
  ASSERT_EQ(dirs->size(), 4u);
  EXPECT_EQ((*dirs)[1], *second);
  EXPECT_EQ(*GetProjectDir(*store_, ctx_, p->ID, second->ID), *second);
  // The folder id exists, but under another project, which must look the same as an unknown id for
  // reading and for removing.
  auto other = CreateProject(*store_, ctx_, "Other", "", {});
  EXPECT_TRUE(Is(GetProjectDir(*store_, ctx_, other->ID, second->ID).error(), kNotFound));
  EXPECT_TRUE(Is(RemoveProjectDir(*store_, ctx_, other->ID, second->ID).error(), kNotFound));

  // The root follows the first folder; with none left it is the root given
  // at creation.
  ASSERT_TRUE(RemoveProjectDir(*store_, ctx_, p->ID, (*dirs)[0].ID));
  // The folder with Order 1 is now the first one left, and its path comes back with the trailing
  // slash it was added with.
  EXPECT_EQ(GetProject(*store_, ctx_, p->ID)->RootPath, "/work/beta/");
  auto left = ListProjectDirs(*store_, ctx_, p->ID);
  // The list was read before the loop, so removing rows does not disturb the iteration.
  for (const auto& d : *left) ASSERT_TRUE(RemoveProjectDir(*store_, ctx_, p->ID, d.ID));
  auto after = GetProject(*store_, ctx_, p->ID);
  // This works only if the creation root is kept apart from the folder rows, which are all gone by
  // now.
  EXPECT_EQ(after->RootPath, "/work/alpha");
  EXPECT_TRUE(after->Dirs.empty());
}

TEST_F(ProjectsTest, Updates) {
  auto p = CreateProject(*store_, ctx_, "P", "", {});
  ASSERT_TRUE(p);
  provider::Binding b{"openai", "gpt-x", "deep", "a1"};
  ASSERT_TRUE(SetProjectMainEngine(*store_, ctx_, p->ID, b));
  EXPECT_EQ(GetProject(*store_, ctx_, p->ID)->MainEngine, b);
  EXPECT_TRUE(Is(SetProjectMainEngine(*store_, ctx_, p->ID, {}).error(), provider::ErrUnknownVendor));
  EXPECT_TRUE(Is(SetProjectMainEngine(*store_, ctx_, "nope", b).error(), kNotFound));

  ASSERT_TRUE(SetProjectWorkMode(*store_, ctx_, p->ID, "M1", "fast", 4, 10.5, 2));
  auto read = GetProject(*store_, ctx_, p->ID);
  EXPECT_EQ(read->WorkMode, "M1");
  EXPECT_EQ(read->RouteDefault, "fast");
  EXPECT_EQ(read->Concurrency, 4);
  EXPECT_EQ(read->BudgetCap, 10.5);
  EXPECT_EQ(read->SubtaskCap, 2);
  // Not strictly greater, because both writes can fall on the same clock reading.
  EXPECT_GE(read->UpdatedAt, p->UpdatedAt);
  EXPECT_TRUE(Is(SetProjectWorkMode(*store_, ctx_, p->ID, "M1", "fast", 4, -1, 0).error(), kBudgetCapsNegative));
  EXPECT_FALSE(SetProjectWorkMode(*store_, ctx_, p->ID, "M2", "fast", 4, 0, 0));
  // The values are valid here, so the unknown id alone causes the failure.
  EXPECT_TRUE(Is(SetProjectWorkMode(*store_, ctx_, "nope", "M1", "fast", 4, 0, 0).error(), kNotFound));

  for (std::string_view e : {"forbidden", "ask", "allowed"}) {
    ASSERT_TRUE(SetProjectEgress(*store_, ctx_, p->ID, e));
    EXPECT_EQ(GetProject(*store_, ctx_, p->ID)->Egress, e);
  }
  EXPECT_TRUE(Is(SetProjectEgress(*store_, ctx_, p->ID, "Allowed").error(), kBadEgress));
  EXPECT_TRUE(Is(SetProjectEgress(*store_, ctx_, "nope", "ask").error(), kNotFound));
  // An unknown stored value reads as "ask".
  ASSERT_TRUE(DB(*store_).Exec(ctx_, "UPDATE projects SET egress = 'sometimes'"));
  EXPECT_EQ(GetProject(*store_, ctx_, p->ID)->Egress, "ask");
  // Listing must apply the same fallback as reading a single project.
  EXPECT_EQ((*ListProjects(*store_, ctx_))[0].Egress, "ask");
}

TEST_F(ProjectsTest, Tasks) {
  auto p = CreateProject(*store_, ctx_, "P", "", {});
  ASSERT_TRUE(p);
  EXPECT_TRUE(CountTasksByState(*store_, ctx_, p->ID)->empty());
  // Both arguments are wrong; the title error shows which check comes first.
  EXPECT_TRUE(Is(CreateTask(*store_, ctx_, "nope", "").error(), kTaskTitleEmpty));
  EXPECT_TRUE(Is(CreateTask(*store_, ctx_, "nope", "T").error(), kNotFound));

  auto t = CreateTask(*store_, ctx_, p->ID, "Write the report");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->State, "stopped");
  EXPECT_TRUE(t->Inherit);
  EXPECT_EQ(t->Engine, (provider::Binding{"", "", "std", ""}));
  EXPECT_EQ(t->RouteOverride, "");
  EXPECT_EQ(*GetTask(*store_, ctx_, t->ID), *t);
  EXPECT_TRUE(Is(GetTask(*store_, ctx_, "nope").error(), kNotFound));

  // Starts from the stored record and changes fields one by one, so the later read shows which of
  // them SaveTask writes.
  task::Task changed = *t;
  changed.Title = "Renamed";
  changed.State = "running";
  changed.Inherit = false;
  changed.Engine = {"google", "gem", "fast", "a2"};
  changed.RouteOverride = "acc";
  changed.BudgetCap = 3;
  changed.CreatedAt = Time();  // never written from the record
  ASSERT_TRUE(SaveTask(*store_, ctx_, changed));
  auto read = GetTask(*store_, ctx_, t->ID);
  EXPECT_EQ(read->Title, "Renamed");
  EXPECT_FALSE(read->Inherit);
  EXPECT_EQ(read->Engine, changed.Engine);
  EXPECT_EQ(read->RouteOverride, "acc");
  EXPECT_EQ(read->CreatedAt, t->CreatedAt);

  // The database itself refuses this state through a constraint, and the row keeps the state saved
  // before.
  changed.State = "paused";
  auto bad = SaveTask(*store_, ctx_, changed);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(sql::IsConstraint(bad.error()));
  EXPECT_EQ(GetTask(*store_, ctx_, t->ID)->State, "running");
  // Only the id is wrong now, the state being valid again.
  changed.ID = "nope";
  changed.State = "done";
  EXPECT_TRUE(Is(SaveTask(*store_, ctx_, changed).error(), kNotFound));

  ASSERT_TRUE(CreateTask(*store_, ctx_, p->ID, "Second"));
  ASSERT_TRUE(CreateTask(*store_, ctx_, p->ID, "Third"));
  auto counts = CountTasksByState(*store_, ctx_, p->ID);
  // The saved task is the one running and the two new ones are stopped; other states have no key
  // at all.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"running", 1}, {"stopped", 2}}));
  EXPECT_EQ(ListTasks(*store_, ctx_, p->ID)->size(), 3u);
  EXPECT_TRUE(ListTasks(*store_, ctx_, "nope")->empty());
}

TEST_F(ProjectsTest, DeleteTaskWritesItsAuditRow) {
  auto p = CreateProject(*store_, ctx_, "P", "", {});
  // The quotes in the title are there for the escaping check on the audit detail below.
  auto t = CreateTask(*store_, ctx_, p->ID, "Say \"hi\"");
  ASSERT_TRUE(t);
  // The task gets a message, a note and a ledger entry, because deletion treats them differently:
  // the first two go, the last stays.
  context::Message m;
  m.TaskID = t->ID;
  ASSERT_TRUE(AppendMessage(*store_, ctx_, m));
  ASSERT_TRUE(SetNote(*store_, ctx_, t->ID, "remember"));
  ASSERT_TRUE(DB(*store_).Exec(ctx_,
                               "INSERT INTO ledger_entries (id, project_id, task_id, role, vendor, model, tier, "
                               "created_at) VALUES ('l', ?, ?, 'lead', 'v', 'm', 'manual', 'c')",
                               {p->ID, t->ID}));

  ASSERT_TRUE(DeleteTask(*store_, ctx_, t->ID));
  EXPECT_TRUE(Is(GetTask(*store_, ctx_, t->ID).error(), kNotFound));
  EXPECT_EQ(Count("messages"), "0");
  EXPECT_EQ(Count("task_notes"), "0");
  EXPECT_EQ(Count("ledger_entries"), "1");
  auto audit = store_->RecentAudit(ctx_, 10);
  // A size of exactly one also shows that creating the project, the task and its message left no
  // audit rows.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].Event, "task.delete");
  EXPECT_EQ((*audit)[0].Subject, t->ID);
  EXPECT_EQ((*audit)[0].Detail, "project=" + p->ID + " title=\"Say \\\"hi\\\"\" state=stopped");
  // The second deletion finds nothing to delete and says so.
  EXPECT_TRUE(Is(DeleteTask(*store_, ctx_, t->ID).error(), kNotFound));
}

}  // namespace
}  // namespace zek::store
