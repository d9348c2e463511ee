/*
 * Tests the core against real data directories in a temporary folder: taking and releasing the
 * lock, what an open cleans up, account keys, engine routing, event delivery and shutdown. Cases
 * open a core, attach an engine where they need one, work through its store and services, then
 * close it. Some open the same directory again to see what the next open makes of the state left
 * there. The last cases keep threads running across Close, so their notifications and joins fix
 * the order in which things happen.
 */
#include "app/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/accounts.h"
#include "app/errors.h"
#include "app/workbench_service.h"
#include "engine/clitable.h"
#include "engine/engine.h"
#include "engine/fake.h"
#include "orchestrator/orchestrator.h"
#include "secret/secret.h"
#include "store/accounts.h"
#include "store/sql.h"
#include "store/store.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testing::EnvGuard;
using testing::TempDir;

class CoreTest : public ::testing::Test {
 protected:
  // Points the configuration home into the temporary folder, so a test does not pick up the
  // settings of the user running it.
  void SetUp() override { env_.Set("XDG_CONFIG_HOME", tmp_ / "config"); }

  // A failed open is recorded without ending the test and gives null, so callers assert the
  // pointer before using it. The error text is evaluated only when the expectation fails, which is
  // why reading error() here is fine on success.
  std::shared_ptr<Core> Open(const std::string& dir) {
    auto c = OpenCore(dir);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  // Whether another process can take the lock now (flock(1) from util-linux).
  static bool OtherProcessCanLock(const std::string& lock) {
    // With -n flock gives up at once instead of waiting, so a held lock shows as a nonzero exit.
    // On success it runs "true" and lets the lock go when that ends, leaving the directory free
    // for the next open.
    std::string cmd = "flock -n '" + lock + "' true";
    return std::system(cmd.c_str()) == 0;
  }

  // Declared before env_, so the folder outlives the guard of the variable that points into it.
  TempDir tmp_;
  EnvGuard env_;
};

// Records the events it receives.
class Recorder final : public orchestrator::Emitter {
 public:
  void Emit(std::string_view event, std::string_view payload) override {
    std::lock_guard l(mu_);
    got_.push_back(std::string(event) + " " + std::string(payload));
  }
  // Returns a copy made under the mutex, so the caller can compare it while Emit may still be
  // called from another thread.
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

TEST_F(CoreTest, OpenLocksTheDataDirectoryAgainstEveryOtherOpen) {
  // Neither "a" nor "b" exists yet, so the open has to create the parents as well.
  const std::string dir = tmp_ / "a/b/data";
  const std::string lock = dir + "/.zek-runtime.lock";
  auto c = Open(dir);
  ASSERT_TRUE(c);
  EXPECT_EQ(testing::ModeOf(dir), 0700u);
  EXPECT_EQ(testing::ModeOf(lock), 0600u);
  EXPECT_TRUE(std::filesystem::exists(dir + "/zek.db"));
  EXPECT_EQ(c->DataDir(), dir);
  EXPECT_EQ(c->SnapshotPath(), dir + "/zek.db.preupgrade");

  // A second open in this process fails at once, as does another process.
  auto again = OpenCore(dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "ZEK_DATA_DIR_IN_USE");
  EXPECT_FALSE(OtherProcessCanLock(lock));

  ASSERT_TRUE(c->Close());
  // Close gives up the lock but leaves the file in place; the lock is what counts, not the file's
  // existence, so the reopen below succeeds.
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_TRUE(OtherProcessCanLock(lock));
  auto reopened = Open(dir);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->Close());
}

TEST_F(CoreTest, OpenFailuresReleaseTheLock) {
  // A database path that is a folder cannot be opened.
  const std::string dir = tmp_ / "data";
  std::filesystem::create_directories(dir + "/zek.db");
  auto c = OpenCore(dir);
  ASSERT_FALSE(c);
  // Any error but the lock's own shows that the open got past locking, which makes the release
  // checked next meaningful.
  EXPECT_NE(c.error().Text(), "ZEK_DATA_DIR_IN_USE");
  EXPECT_TRUE(OtherProcessCanLock(dir + "/.zek-runtime.lock"));
  // A file where the folder should be.
  testing::WriteFile(tmp_ / "file", "x");
  // The parent is a regular file, so the data directory cannot be created beneath it.
  EXPECT_FALSE(OpenCore(tmp_ / "file/data"));
}

// Opening settles a pre-upgrade snapshot that the program's end cut short:
// the metadata of the copy that had moved in is put in place, and the
// temporary files of the others go.
TEST_F(CoreTest, OpeningSettlesAnInterruptedSnapshot) {
  const std::string dir = tmp_ / "data";
  auto c = Open(dir);
  ASSERT_TRUE(c);
  const std::string copy = c->SnapshotPath();
  auto made = c->Store().Snapshot(Ctx::Background(), copy, "zek");
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(c->Close());
  // The copy moved in, its metadata not (the one in place is an older
  // copy's); another snapshot never got as far as moving.
  std::filesystem::rename(copy + ".meta.json", copy + ".meta.json.tmp-0a1b");
  // These older values must be replaced at the next open; the comparison with *made below fails if
  // they survive.
  testing::WriteFile(copy + ".meta.json", R"({"schemaVersion":15,"bytes":12,"integrity":"ok"})");
  // The suffix 0c2d stands for the snapshot that never moved in: its copy, its journal and its
  // metadata are all leftovers to delete.
  for (const char* left : {".tmp-0c2d", ".tmp-0c2d-journal", ".meta.json.tmp-0c2d"}) {
    testing::WriteFile(copy + left, "left by an interrupted snapshot");
  }

  c = Open(dir);
  ASSERT_TRUE(c);
  auto inspected = store::InspectSnapshot(Ctx::Background(), copy);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  EXPECT_EQ(*inspected, *made);
  // Looks through the whole directory, so a temporary file left under any name containing ".tmp"
  // fails the test.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(c->Close());
}

TEST_F(CoreTest, AccountKeysAndChannels) {
  auto c = Open(tmp_ / "data");
  ASSERT_TRUE(c);
  const Ctx ctx;
  auto a = store::UpsertAccount(c->Store(), ctx, provider::Account{.Name = "k", .Vendor = "openai", .Channel = "api"});
  ASSERT_TRUE(a);
  // An account without a stored key is a success with an empty string; an unknown account, further
  // down, is an error. Callers can tell the two apart.
  auto none = c->Accounts().APIKey(ctx, a->ID);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  auto sealed = secret::Protect("sk-test-1234");
  ASSERT_TRUE(sealed);
  // The store is given the sealed form, with the key's last four characters passed separately;
  // APIKey then has to return the plain key.
  ASSERT_TRUE(store::SetAccountSecret(c->Store(), ctx, a->ID, *sealed, "1234"));
  EXPECT_EQ(c->Accounts().APIKey(ctx, a->ID).value_or("?"), "sk-test-1234");
  auto unknown = c->Accounts().APIKey(ctx, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), store::kNotFound));

  EXPECT_EQ(c->Accounts().ChannelOf(a->ID), "api");
  // ChannelOf has no error to return: an account it cannot look up counts as "sub". The same
  // fallback explains the last line, where the "api" account reads as "sub" once the store is
  // closed.
  EXPECT_EQ(c->Accounts().ChannelOf("nobody"), "sub");
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->Accounts().ChannelOf(a->ID), "sub");
}

TEST_F(CoreTest, OpeningRemovesAccountsLeftPendingAndLoadsUserModels) {
  const std::string dir = tmp_ / "data";
  std::string pending_id, kept_id;
  {
    auto c = Open(dir);
    ASSERT_TRUE(c);
    const Ctx ctx;
    auto p = store::UpsertAccount(
        c->Store(), ctx, provider::Account{.Name = "w", .Vendor = "anthropic", .Channel = "sub", .Pending = true});
    auto k =
        store::UpsertAccount(c->Store(), ctx, provider::Account{.Name = "k", .Vendor = "openai", .Channel = "api"});
    ASSERT_TRUE(p && k);
    pending_id = p->ID;
    kept_id = k->ID;
    ASSERT_TRUE(
        store::UpsertModel(c->Store(), ctx, provider::Model{.Name = "mine", .AccountID = kept_id, .ModelID = "gpt-x"}));
    // Puts a file in the pending account's home, so the cleanup has to remove a folder that is not
    // empty.
    testing::WriteFile(engine::HomeDir(dir, pending_id) + "/.claude.json", "{}");
    ASSERT_TRUE(c->Close());
  }
  auto c = Open(dir);
  ASSERT_TRUE(c);
  const Ctx ctx;
  EXPECT_TRUE(Is(store::GetAccount(c->Store(), ctx, pending_id).error(), store::kNotFound));
  EXPECT_TRUE(store::GetAccount(c->Store(), ctx, kept_id));
  EXPECT_FALSE(std::filesystem::exists(engine::HomeDir(dir, pending_id)));
  auto audit = c->Store().RecentAudit(ctx, 10);
  ASSERT_TRUE(audit);
  ASSERT_FALSE(audit->empty());
  EXPECT_EQ(audit->front().Event, "account.wizard_cleanup");
  EXPECT_EQ(audit->front().Subject, pending_id);
  EXPECT_EQ(audit->front().Detail, "anthropic");
  auto users = c->Catalog().UserModels();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].ModelID, "gpt-x");

  // A second core in the process has its own user models, and opening it
  // leaves the first core's as they were.
  auto other = Open(tmp_ / "other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Catalog().UserModels().empty());
  EXPECT_FALSE(other->Catalog().FindModel(users[0].ID));
  EXPECT_EQ(c->Catalog().UserModels(), users);
  EXPECT_TRUE(other->Close());
  EXPECT_TRUE(c->Close());
}

TEST_F(CoreTest, EngineChains) {
  const Ctx ctx;
  const provider::Binding sub{"anthropic", "sonnet45", "std", "acct-sub"};
  {
    auto c = Open(tmp_ / "none");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Engine().Kind(), "none");
    EXPECT_FALSE(c->Engine().Connected());
    auto out = c->Engine().Runner()->Run(ctx, sub, {}, {});
    EXPECT_EQ(wrap(out.Err).Text(), "ZEK_ENGINE_NOT_CONNECTED: engine: tool: engine not attached");
    // Without a runner the kind becomes "none" whatever was asked for, and the vendor list is
    // dropped too. The chain is still rebuilt, which is why the error text of the next run differs
    // from the one before.
    c->AttachEngine("cli", nullptr, {"openai"}, nullptr);
    EXPECT_EQ(c->Engine().Kind(), "none");
    EXPECT_TRUE(c->Engine().Vendors().empty());
    out = c->Engine().Runner()->Run(ctx, sub, {}, {});
    EXPECT_EQ(wrap(out.Err).Text(), "ZEK_ENGINE_NOT_CONNECTED: engine: tool: no CLI available for anthropic");
    EXPECT_TRUE(c->Close());
  }
  {
    // The CLI side answers every account but "api" ones, which go to the
    // API runner with the account's key.
    auto c = Open(tmp_ / "cli");
    ASSERT_TRUE(c);
    auto cli = std::make_shared<engine::FakeRunner>();
    auto api = store::UpsertAccount(
        c->Store(), ctx, provider::Account{.ID = "acct-api", .Name = "a", .Vendor = "xai", .Channel = "api"});
    ASSERT_TRUE(api);
    c->AttachEngine("cli", cli, {}, nullptr);
    EXPECT_TRUE(c->Engine().Connected());
    EXPECT_NE(c->Engine().Authenticator(), nullptr);
    // The account "acct-sub" is not in the store, so it is not an "api" account and the call goes
    // to the CLI side.
    auto out = c->Engine().Runner()->Run(ctx, sub, {.Prompt = "hi"}, {});
    ASSERT_FALSE(out.Err) << out.Err.Text();
    EXPECT_EQ(out.Result.Text, "echo: hi");
    out = c->Engine().Runner()->Run(ctx, {"xai", "grok4", "std", "acct-api"}, {.Prompt = "hi"}, {});
    EXPECT_TRUE(out.Err);
    // The count stays at 1 after two runs: the "api" call failed in the API runner, as no key was
    // stored, and never reached the CLI runner.
    EXPECT_EQ(cli->Snapshot().size(), 1u);
    EXPECT_TRUE(c->Close());
  }
  {
    auto c = Open(tmp_ / "fake");
    ASSERT_TRUE(c);
    AttachChosenEngine(*c, "FAKE", nullptr);
    EXPECT_EQ(c->Engine().Kind(), "fake");
    EXPECT_EQ(c->Engine().Vendors(), (std::vector<std::string>{"anthropic", "openai", "google", "xai", "deepseek"}));
    EXPECT_NE(c->Engine().Authenticator(), nullptr);
    EXPECT_TRUE(c->Close());
  }
  {
    // A broken override of the CLI table leaves no engine.
    auto c = Open(tmp_ / "broken");
    ASSERT_TRUE(c);
    // Written after the open and before the attach, which loads the table. A table that does not
    // parse leaves the core usable with kind "none".
    testing::WriteFile(tmp_ / "broken/cli.json", "{not json");
    AttachChosenEngine(*c, "", nullptr);
    EXPECT_EQ(c->Engine().Kind(), "none");
    EXPECT_TRUE(c->Close());
  }
}

TEST_F(CoreTest, EventsReachTheAttachedEmitterThroughTheQueue) {
  auto c = Open(tmp_ / "data");
  ASSERT_TRUE(c);
  c->Emit("early", "1");  // nothing attached yet: dropped
  auto rec = std::make_shared<Recorder>();
  c->AttachEngine("none", nullptr, {}, rec);
  c->EmitJSON("notes:changed", std::map<std::string, std::string>{{"taskId", "t1"}});
  ASSERT_TRUE(c->WaitEventRoom(Ctx::Background()));
  // Close delivers pending events before it returns, so the recorder can be read right after
  // without waiting.
  ASSERT_TRUE(c->Close());
  c->Emit("late", "1");
  EXPECT_EQ(rec->Got(), std::vector<std::string>{R"(notes:changed {"taskId":"t1"})"});
}

TEST_F(CoreTest, CloseEndsWorkbenchJobsAndRefusesNewOnes) {
  auto c = Open(tmp_ / "data");
  ASSERT_TRUE(c);
  auto [job_ctx, cancel] = WithCancel(Ctx::Background());
  std::atomic<bool> ended{false};
  {
    std::lock_guard l(c->Workbench().Mu());
    // The job is registered before its thread starts, so Close is sure to find it and call the
    // cancel function. The methods ending in Locked need Mu() held by the caller.
    ASSERT_TRUE(c->Workbench().AddJobLocked("t1", [&cancel] { cancel(); }));
    EXPECT_TRUE(c->Workbench().JobRunningLocked("t1"));
  }
  std::thread job([&, c, job_ctx = job_ctx] {
    job_ctx.Wait();
    // Set before JobDone, which Close waits for, so a Close that returns early is caught by the
    // check on this flag.
    ended = true;
    {
      std::lock_guard l(c->Workbench().Mu());
      c->Workbench().EndJobLocked("t1");
    }
    c->Workbench().JobDone();
  });
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(ended.load()) << "Close returned before the job ended";
  job.join();
  // Declared after c, so the mutex is released before the core it belongs to can be destroyed.
  std::lock_guard l(c->Workbench().Mu());
  EXPECT_TRUE(c->Workbench().ClosedLocked());
  EXPECT_FALSE(c->Workbench().AddJobLocked("t2", [] {}));
}

// Work that outlives Close keeps the core alive: the store answers that it
// is closed, events are dropped, and nothing touches freed memory.
TEST_F(CoreTest, WorkAfterCloseIsRefusedSafely) {
  auto c = Open(tmp_ / "data");
  ASSERT_TRUE(c);
  c->AttachEngine("fake", std::make_shared<engine::FakeRunner>(), {"openai"}, std::make_shared<Recorder>());
  testing::Notification started, closed;
  // Written by the thread and read after join, so it needs no lock.
  Error last;
  // The thread's own reference keeps the core alive after c.reset() below; the notifications make
  // sure all of its calls come after Close.
  std::thread late([&, keep = c->shared_from_this()] {
    started.Notify();
    closed.Wait();
    for (int i = 0; i < 50; ++i) {
      keep->Emit("chat:engine", "{}");
      auto r = keep->Store().GetSetting(Ctx::Background(), "ui.theme", "konjo");
      if (!r) last = r.error();
      auto out = keep->Engine().Runner()->Run(Ctx::Background(), {"openai", "m", "std", "a"}, {.Prompt = "x"}, {});
      (void)out;
    }
  });
  started.Wait();
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(c->Close()) << "a second Close does nothing";
  c.reset();
  closed.Notify();
  late.join();
  ASSERT_TRUE(last);
  EXPECT_TRUE(Is(last, store::sql::kPoolClosed)) << last.Text();
}

}  // namespace
}  // namespace zek::app
