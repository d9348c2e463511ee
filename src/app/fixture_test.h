// A core on a temporary data directory with its service table, for the
// services' tests, and the store records they set up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.h"
#include "app/service.h"
#include "base/json.h"
#include "management/agent.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/workflows.h"
#include "testing/testing.h"

namespace zek::app::testing {

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_ / "config");
    env_.Set("ZEK_VERIFY_DIR", std::nullopt);
    Open();
  }
  void TearDown() override {
    if (core_) EXPECT_TRUE(core_->Close());
  }

  std::string dataDir() const { return tmp_ / "data"; }

  void Open() {
    auto c = OpenCore(dataDir());
    ASSERT_TRUE(c) << c.error().Text();
    core_ = *c;
    table_ = NewServiceTable(core_);
  }

  // Closes the core, stores the management agent's state (as it keeps it)
  // and opens the core again: the agent then knows that person.
  void ReopenKnowing(std::string person_id) {
    ASSERT_TRUE(core_->Close());
    table_.reset();
    core_.reset();
    {
      auto st = store::Store::Open(dataDir() + "/zek.db");
      ASSERT_TRUE(st);
      management::State s;
      s.Customer = true;
      s.PersonID = std::move(person_id);
      ASSERT_TRUE((*st)->SetSetting(ctx_, management::kStateKey, json::Write(s)));
      ASSERT_TRUE((*st)->Close());
    }
    Open();
  }

  // "result JSON" or "error: text".
  std::string Call(std::string_view method, std::string_view args) {
    auto dot = method.find('.');
    auto r = table_->Call(ctx_, method.substr(0, dot), method.substr(dot + 1), args);
    return r ? *r : "error: " + r.error().Text();
  }

  // The call's result decoded as T; a failed call or decoding fails the
  // test and gives an empty T.
  template <typename T>
  T CallAs(std::string_view method, std::string_view args) {
    std::string got = Call(method, args);
    auto v = json::Decode<T>(got);
    EXPECT_TRUE(v && !got.starts_with("error: ")) << method << " " << args << " → " << got;
    return v ? std::move(*v) : T{};
  }

  store::Store& st() { return core_->Store(); }

  std::string NewProject(std::string name = "P") {
    auto p = store::CreateProject(st(), ctx_, name, "", {});
    EXPECT_TRUE(p) << p.error().Text();
    return p ? p->ID : "";
  }
  std::string NewTask(const std::string& project, std::string title = "T") {
    auto t = store::CreateTask(st(), ctx_, project, title);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->ID : "";
  }

  // Gives the task a workbench workflow owned by `owner`.
  void StartWorkflow(const std::string& task, std::string owner) {
    auto s =
        store::MutateWorkflow(st(), ctx_, task, 0, "start", "start", "fp", [&](workflow::Snapshot& snap) -> Status {
          snap.TaskID = task;
          snap.Scene = "coding";
          snap.State = "awaiting_authorization";
          snap.Owner = owner;
          return Ok();
        });
    ASSERT_TRUE(s) << s.error().Text();
  }

  // A round of the task with one subtask; the subtask (with its visible
  // task).
  task::Subtask NewSubtask(const std::string& task) {
    auto run = store::CreateRun(st(), ctx_, task, "acc", "go");
    EXPECT_TRUE(run) << run.error().Text();
    task::Subtask item;
    item.Title = "part";
    item.Input = "do it";
    item.Expected = "done";
    item.BudgetCap = 1;
    item.TimeoutSec = 60;
    auto made = store::CreateSubtasks(st(), ctx_, run->ID, {item});
    EXPECT_TRUE(made) << made.error().Text();
    return made && !made->empty() ? (*made)[0] : task::Subtask{};
  }

  zek::testing::TempDir tmp_;
  zek::testing::EnvGuard env_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<ServiceTable> table_;
  const Ctx ctx_;
};

}  // namespace zek::app::testing
