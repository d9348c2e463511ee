/*
 * Runs SeedSample against a real core opened in a temporary directory and reads the rows back
 * through the store functions. One test starts from a database without projects and compares
 * accounts, projects, tasks, messages and the audit entry with the fixed sample values. The other
 * starts with a project and expects nothing to be added. The expectations repeat the sample data
 * literally and by position, so a changed or reordered sample row has to be changed here too.
 */
#include <gtest/gtest.h>

#include "app/bootstrap.h"
#include "app/core.h"
#include "store/accounts.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/store.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

class SampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before OpenCore, so that a configuration path derived from this variable while opening
    // already lies in the temporary directory.
    env_.Set("XDG_CONFIG_HOME", tmp_ / "config");
    auto c = OpenCore(tmp_ / "data");
    ASSERT_TRUE(c) << c.error().Text();
    core_ = *c;
  }
  void TearDown() override { EXPECT_TRUE(core_->Close()); }

  // Declared first and therefore destroyed last: the core is released and the environment restored
  // before the directory object goes.
  testing::TempDir tmp_;
  testing::EnvGuard env_;
  std::shared_ptr<Core> core_;
  const Ctx ctx_;
};

bool Marked(std::string_view name) { return name.ends_with("（样例）"); }

TEST_F(SampleTest, SeedsAnEmptyDatabaseOnce) {
  store::Store& st = core_->Store();
  // An account already under a sample id is overwritten with the sample.
  ASSERT_TRUE(store::UpsertAccount(
      st, ctx_, provider::Account{.ID = "acct-B", .Name = "mine", .Vendor = "openai", .Channel = "sub", .Plan = "x"}));
  // The fallbacks are the opposite of the expected values, here and in the next line, so a call
  // that returns an error fails the check instead of passing as true or false.
  ASSERT_EQ(core_->App().SeedSample(ctx_).value_or(false), true);
  ASSERT_EQ(core_->App().SeedSample(ctx_).value_or(true), false);

  auto accounts = store::ListAccounts(st, ctx_);
  ASSERT_TRUE(accounts);
  std::vector<std::string> ids;
  for (const auto& a : *accounts) {
    ids.push_back(a.ID);
    EXPECT_TRUE(a.Sample);
    EXPECT_TRUE(Marked(a.Name)) << a.Name;
  }
  // Six ids and not seven: the account stored beforehand as acct-B was replaced, not added beside
  // the sample. The order also fixes the indexes used below.
  EXPECT_EQ(ids, (std::vector<std::string>{"acct-A", "acct-B", "acct-C", "acct-D", "acct-E", "acct-G"}));
  const auto& b = (*accounts)[1];
  EXPECT_EQ(b.Vendor, "anthropic");
  EXPECT_EQ(b.Channel, "api");
  // Comparing the whole JSON text also checks the fields a spend meter leaves unset: percent is
  // null, while left is 0 and the texts are empty.
  EXPECT_EQ(
      json::Write(b.Meter),
      R"({"kind":"spend","window":"","percent":null,"used":1240,"cap":5000,"left":0,"unit":"¥","resetNote":"","estimated":false,"asOf":""})");
  const auto& c = (*accounts)[2];
  EXPECT_EQ(c.Health, "warn");
  EXPECT_EQ(c.Meter.Window, "周");
  EXPECT_TRUE(c.Meter.Estimated);
  EXPECT_EQ((*accounts)[5].Meter.Percent, 58);

  auto projects = store::ListProjects(st, ctx_);
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 2u);
  const auto& p1 = (*projects)[0];
  const auto& p2 = (*projects)[1];
  EXPECT_TRUE(Marked(p1.Name) && Marked(p2.Name));
  EXPECT_EQ(p1.MainEngine, (provider::Binding{"anthropic", "sonnet45", "std", "acct-A"}));
  EXPECT_EQ(p2.MainEngine, (provider::Binding{"openai", "gpt56terra", "std", "acct-C"}));
  EXPECT_EQ(p1.WorkMode, "M0");
  EXPECT_EQ(p1.RouteDefault, "eco");
  EXPECT_EQ(p1.Concurrency, 2);
  EXPECT_TRUE(p1.Dirs.empty());

  auto t1 = store::ListTasks(st, ctx_, p1.ID);
  auto t2 = store::ListTasks(st, ctx_, p2.ID);
  ASSERT_TRUE(t1 && t2);
  ASSERT_EQ(t1->size(), 7u);
  ASSERT_EQ(t2->size(), 2u);
  std::vector<std::string> states;
  std::vector<bool> inherit;
  // The lists are joined through pointers, without copying them. Positions 0 to 6 are the tasks of
  // the first project, 7 and 8 those of the second.
  for (const auto* list : {&*t1, &*t2}) {
    for (const auto& t : *list) {
      states.push_back(t.State);
      inherit.push_back(t.Inherit);
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"running", "stopped", "done", "running", "archived", "archived",
                                              "archived", "stopped", "done"}));
  // False at positions 0, 1 and 3, the three sample rows that bring their own engine.
  EXPECT_EQ(inherit, (std::vector<bool>{false, false, true, false, true, true, true, true, true}));
  EXPECT_EQ((*t1)[0].Engine, (provider::Binding{"deepseek", "dsv32", "fast", "acct-D"}));
  EXPECT_EQ((*t1)[3].Engine, (provider::Binding{"openai", "gpt56terra", "std", "acct-C"}));

  // The whole conversation hangs on the first task, so its six messages are looked up there.
  auto msgs = store::ListMessages(st, ctx_, (*t1)[0].ID);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 6u);
  std::vector<std::string> roles;
  for (const auto& m : *msgs) {
    roles.push_back(m.Role);
    for (const auto& blk : m.Blocks) EXPECT_TRUE(blk.Portable);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "user", "assistant", "assistant", "user", "assistant"}));
  // A user message has no origin, so it must equal a default-constructed one.
  EXPECT_EQ((*msgs)[0].Origin, context::Origin{});
  EXPECT_EQ((*msgs)[3].Origin, (context::Origin{"anthropic", "sonnet45", "deep", "acct-A", "sub"}));
  EXPECT_EQ((*msgs)[3].Usage, (context::Usage{.Known = true, .InputTokens = 1100, .OutputTokens = 300}));
  ASSERT_EQ((*msgs)[3].Blocks.size(), 3u);
  EXPECT_EQ((*msgs)[3].Blocks[1].Kind, "code");
  EXPECT_EQ((*msgs)[3].Blocks[1].Lang, "bash");
  EXPECT_EQ((*msgs)[5].Origin.Channel, "api");
  EXPECT_EQ((*msgs)[5].Blocks[1].Lang, "text");

  auto audit = st.RecentAudit(ctx_, 10);
  ASSERT_TRUE(audit);
  // SeedSample ran twice, yet there is one entry, because the second run returned before reaching
  // the audit call.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ(audit->front().Event, "seed.sample");
  EXPECT_EQ(audit->front().Subject, "db");
  EXPECT_EQ(audit->front().Detail, "sample projects/tasks/accounts inserted");
}

// The project here is not a sample, which shows that any project blocks the seeding. The empty
// account list shows that the check happens before the accounts are written.
TEST_F(SampleTest, LeavesADatabaseWithProjectsAlone) {
  ASSERT_TRUE(store::CreateProject(core_->Store(), ctx_, "mine", "", {}));
  EXPECT_EQ(core_->App().SeedSample(ctx_).value_or(true), false);
  EXPECT_TRUE(store::ListAccounts(core_->Store(), ctx_)->empty());
}

}  // namespace
}  // namespace zek::app
