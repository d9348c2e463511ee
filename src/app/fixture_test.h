// The tests' core (testutil_test.h) with the store records the task-bound
// services' tests set up: projects, tasks, workbench workflows, rounds with
// visible tasks, and the person the management agent knows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/testutil_test.h"
#include "base/json.h"
#include "management/agent.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/workflows.h"

namespace zek::app::testutil {

// A call's arguments: the values as one JSON array.
template <typename... T>
std::string JsonArgs(const T&... values) {
  std::string out = "[";
  ((out += (out.size() > 1 ? "," : "") + json::Write(values)), ...);
  return out + "]";
}

class ServiceFixture : public CoreTest {
 protected:
  // Closes the core, stores the management agent's state (as it keeps it)
  // and opens the core again: the agent then knows that person, who is not
  // signed in.
  void ReopenKnowing(std::string person_id) {
    ASSERT_TRUE(core_->Close());
    {
      auto st = store::Store::Open(DataDir() + "/zek.db");
      ASSERT_TRUE(st);
      management::State s;
      s.Customer = true;
      s.PersonID = std::move(person_id);
      ASSERT_TRUE((*st)->SetSetting(ctx_, management::kStateKey, json::Write(s)));
      ASSERT_TRUE((*st)->Close());
    }
    Reopen();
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

  std::string NewProject(std::string name = "P", std::string root = "") {
    auto p = store::CreateProject(st(), ctx_, name, root, {});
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

  // A round of the task with one subtask (waiting for the plan items
  // depends_on); the subtask (with its visible task).
  task::Subtask NewSubtask(const std::string& task, std::vector<std::string> depends_on = {}) {
    auto run = store::CreateRun(st(), ctx_, task, "acc", "go");
    EXPECT_TRUE(run) << run.error().Text();
    task::Subtask item;
    item.Title = "part";
    item.Input = "do it";
    item.Expected = "done";
    item.BudgetCap = 1;
    item.TimeoutSec = 60;
    item.DependsOn = std::move(depends_on);
    auto made = store::CreateSubtasks(st(), ctx_, run->ID, {item});
    EXPECT_TRUE(made) << made.error().Text();
    return made && !made->empty() ? (*made)[0] : task::Subtask{};
  }

  const Ctx ctx_;
};

}  // namespace zek::app::testutil
