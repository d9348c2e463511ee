// The workbench tests' setting: a project folder with sources, an "api"
// account with a key, a task bound to it, and the vendor CLI engine whose
// API accounts talk to a loopback vendor chat API answering from rules.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/fixture_test.h"
#include "app/workbench.h"
#include "base/json.h"
#include "engine/engine.h"
#include "engine/fakeapi/server.h"
#include "secret/secret.h"
#include "store/accounts.h"
#include "store/projects.h"
#include "store/workflows.h"
#include "testing/testing.h"
#include "workflow/workflow.h"
#include "writegate/writegate.h"

namespace zek::app::testutil {

// Answers of the model, as the vendor fake sends them.
inline constexpr std::string_view kBrief =
    R"({"brief":{"goal":"Summarise the notes","deliverables":["a summary"],"acceptance":["cites the notes"]},"questions":[]})";
// Matches the request of each step.
inline constexpr std::string_view kUnderstandingCall = "Ask only blocking questions";
inline constexpr std::string_view kWorkingCall = "Only include the scene fields";
inline constexpr std::string_view kCorrectionCall = "Your previous response did not satisfy";

class WorkbenchTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    root_ = tmp_ / "proj";
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    ServiceFixture::TearDown();  // closes the core: its jobs end first
    core_.reset();
    if (vendor_) vendor_->Close();
  }

  // An "api" account of the vendor with a stored key; its id.
  std::string APIAccount(std::string vendor = "deepseek", std::string channel = "api") {
    provider::Account a;
    a.Name = vendor + " " + channel;
    a.Vendor = std::move(vendor);
    a.Channel = std::move(channel);
    auto saved = store::UpsertAccount(st(), ctx_, a);
    EXPECT_TRUE(saved) << saved.error().Text();
    auto key = secret::Protect("sk-test-0123456789abcdef");
    EXPECT_TRUE(key) << key.error().Text();
    EXPECT_TRUE(store::SetAccountSecret(st(), ctx_, saved->ID, *key, "…cdef"));
    return saved->ID;
  }

  // A project on the folder whose main engine is the account's model, and
  // a task in it; sets project_, task_ and account_.
  void Project(std::string_view mode = "M0", std::string channel = "api") {
    account_ = APIAccount("deepseek", std::move(channel));
    auto p = store::CreateProjectWithMode(st(), ctx_, "P", root_, {}, std::string(mode), "fast", 2);
    ASSERT_TRUE(p) << p.error().Text();
    project_ = p->ID;
    ASSERT_TRUE(
        store::SetProjectMainEngine(st(), ctx_, project_, provider::Binding{"deepseek", "dsv32", "std", account_}));
    task_ = NewTask(project_);
  }

  void Source(const std::string& rel, std::string_view content) { zek::testing::WriteFile(root_ + "/" + rel, content); }

  // Serves the rules and attaches the vendor CLI engine (no CLI) whose API
  // accounts talk to them; builds the service table.
  void Serve(std::vector<engine::fakeapi::Rule> rules) {
    auto s = engine::fakeapi::Server::Start(std::move(rules), tmp_ / "vendor.log");
    ASSERT_TRUE(s) << s.error().Text();
    vendor_ = std::move(*s);
    AttachAPI();
  }
  void AttachAPI() {
    std::map<provider::Vendor, std::string> bases{{"deepseek", vendor_->URL()}, {"openai", vendor_->URL()}};
    core_->AttachEngine(std::string(kEngineCLI), std::make_shared<engine::NotConnected>(), {}, events_,
                        EngineOptions{bases});
    table_ = NewServiceTable(core_);
  }

  // The start request's JSON for the task.
  std::string StartArgs(std::string_view scene, const std::vector<std::string>& paths, std::string request = "r1",
                        int64_t max_calls = 0) {
    WorkbenchStart s;
    s.TaskID = task_;
    s.Scene = std::string(scene);
    s.Goal = "Summarise the notes";
    s.Paths = json::List<std::string>(paths);
    s.RequestID = std::move(request);
    s.MaxCalls = max_calls;
    return "[" + json::Write(s) + "]";
  }

  // Starts a coding workflow with the call limit (0: none) and authorizes
  // it once it waits for that; the working step may still run.
  void StartAuthorized(int64_t max_calls = 0) {
    ASSERT_THAT(Call("WorkbenchService.Start", StartArgs("coding", {}, "r1", max_calls)),
                ::testing::HasSubstr("understanding"));
    ASSERT_EQ(Idle().State, workflow::kAwaitingAuthorization);
    ASSERT_THAT(Call("WorkbenchService.Command", Cmd("authorize", "c1")), ::testing::HasSubstr(R"("state":"working")"));
  }

  // A command on the stored workflow at its current revision.
  std::string Cmd(std::string kind, std::string request, bool write = false) {
    auto s = Stored();
    workflow::Command c;
    c.TaskID = task_;
    c.Revision = s.Revision;
    c.RequestID = std::move(request);
    c.Kind = std::move(kind);
    if (c.Kind == workflow::kAuthorize) c.ScopeHash = s.ScopeHash();
    c.Write = write;
    return "[" + json::Write(c) + "]";
  }

  // Stores a coding workflow of the task in "review" whose artifact
  // changes the source `path` from `before` to `after`, written permission
  // granted; the stored workflow.
  workflow::Snapshot ReviewedChange(const std::string& path, const std::string& before, const std::string& after) {
    namespace wf = workflow;
    auto s = store::MutateWorkflow(st(), ctx_, task_, 0, "seed", "start", "seed", [&](wf::Snapshot& w) -> Status {
      auto n = wf::New(task_, "coding", "Change " + path, root_, {"deepseek", "dsv32", "std", account_},
                       json::List<writegate::Snapshot>{{path, writegate::ContentHash(before), before}});
      if (!n) return Fail(n.error());
      w = *n;
      w.Protocol = 2;
      w.WorkMode = "M0";
      w.State = std::string(wf::kWorking);
      w.Grant = wf::Grant{w.ScopeHash(), true};
      wf::Outcome o;
      o.Summary = "Changed";
      o.Content = "# Changed";
      o.Changes = {{path, writegate::ContentHash(before), after}};
      return wf::Finish(w, o);
    });
    EXPECT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(s && s->State == wf::kReview);
    return s ? *s : wf::Snapshot{};
  }

  workflow::Snapshot Stored() {
    auto s = store::Workflow(st(), ctx_, task_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : workflow::Snapshot{};
  }

  // Waits until no job of the task runs; the stored workflow.
  workflow::Snapshot Idle() {
    auto [ctx, cancel] = WithTimeout(Ctx::Background(), std::chrono::seconds(60));
    EXPECT_TRUE(core_->Workbench().WaitJob(ctx, task_));
    return Stored();
  }

  // The workflow's events as "seq kind state".
  std::vector<std::string> History() {
    auto events = store::WorkflowEvents(st(), ctx_, task_, 0);
    EXPECT_TRUE(events) << events.error().Text();
    std::vector<std::string> out;
    if (events) {
      for (const auto& e : *events) out.push_back(std::to_string(e.Seq) + " " + e.Kind + " " + e.State);
    }
    return out;
  }

  // The text of the messages of a request the vendor received.
  static std::string Sent(const engine::fakeapi::Request& r) {
    auto v = json::Parse(r.Body);
    std::string out;
    if (!v || !v->IsObject() || v->Get("messages") == nullptr) return out;
    for (const auto& m : v->Get("messages")->Items()) {
      if (const auto* c = m.Get("content"); c != nullptr && c->IsString()) out += c->AsString() + "\n";
    }
    return out;
  }

  std::string root_;
  std::string account_, project_, task_;
  std::unique_ptr<engine::fakeapi::Server> vendor_;
};

// The delivery tests' setting: workflows stored in review or delivering.
class DeliveryTest : public WorkbenchTest {
 protected:
  // Stores a workflow of the task in "delivering" with one authorised
  // artifact carrying the outcome (in "review" without a dispatch), and
  // returns it as a job would read it.
  workflow::Snapshot Delivering(std::string scene, workflow::Outcome o, std::string dispatch,
                                std::function<void(workflow::Snapshot&)> edit = {}) {
    auto s = store::MutateWorkflow(st(), ctx_, task_, 0, "seed", "start", "seed", [&](workflow::Snapshot& w) -> Status {
      auto n = workflow::New(task_, scene, "Reply", root_, {"deepseek", "dsv32", "std", account_}, {});
      if (!n) return Fail(n.error());
      w = *n;
      w.Protocol = 2;
      w.WorkMode = "M0";
      if (edit) edit(w);
      w.State = std::string(workflow::kWorking);
      w.Grant = workflow::Grant{w.ScopeHash(), false};
      ZEK_TRY(workflow::Finish(w, o));
      if (dispatch.empty()) return Ok();  // left in review
      w.State = std::string(workflow::kDelivering);
      w.Dispatch = std::move(dispatch);
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : workflow::Snapshot{};
  }

  std::vector<std::string> FileNames(const workflow::Snapshot& s) {
    std::vector<std::string> out;
    for (const auto& f : s.Artifacts.back().Fulfillment.Files) out.push_back(f.Name);
    return out;
  }

  // Stores a coding workflow in "review" whose artifact changes test.js
  // from `before` to `after`, written permission granted and the file
  // inside the write scope.
  void Reviewing(const std::string& before, const std::string& after) {
    Source("test.js", before);
    zek::testing::WriteFile(DataDir() + "/m1-write-policy.json", R"({"projects":{)" + json::Write(project_) +
                                                                     R"(:{"root":)" + json::Write(root_) +
                                                                     R"(,"paths":["test.js"]}}})");
    ReviewedChange("test.js", before, after);
  }
};

// A plain outcome with the given content.
inline workflow::Outcome Plain(std::string content = "abc") {
  workflow::Outcome o;
  o.Summary = "<b>Done</b>";
  o.Content = std::move(content);
  return o;
}

}  // namespace zek::app::testutil
