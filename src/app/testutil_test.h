// The tests' core: a data directory of its own, an engine attached on
// demand, the service table, the events the page would receive and the
// audit rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.h"
#include "app/service.h"
#include "orchestrator/orchestrator.h"
#include "store/store.h"
#include "testing/child.h"
#include "testing/testing.h"

namespace zek::app::testutil {

// One event as the page receives it.
struct Event {
  std::string Name;
  std::string Payload;
};

// Records every event it receives and wakes waiters.
class Recorder final : public orchestrator::Emitter {
 public:
  void Emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard l(mu_);
      got_.push_back(Event{std::string(event), std::string(payload)});
    }
    cv_.notify_all();
  }

  std::vector<Event> Got() const {
    std::lock_guard l(mu_);
    return got_;
  }
  // The payloads of the events of one name, in order.
  std::vector<std::string> Payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : Got()) {
      if (e.Name == name) out.push_back(e.Payload);
    }
    return out;
  }
  // Waits until `n` events of the name have come; true when they did.
  bool WaitFor(std::string_view name, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      size_t k = 0;
      for (const auto& e : got_) k += e.Name == name ? 1 : 0;
      return k >= n;
    });
  }
  void Clear() {
    std::lock_guard l(mu_);
    got_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> got_;
};

// A vendor's endpoint (its model list, a sign-in site) on 127.0.0.1, faked
// by testdata/modelfake.py with the answer of `mode` ("ok", a status, or
// "redirect" to `location`, or "hang"); its requests are logged.
class ModelFake {
 public:
  explicit ModelFake(std::string mode, std::string location = "") {
    testing::WriteFile(log_ / "requests", "");
    child_ = std::make_unique<testing::Child>(
        "/usr/bin/python3", std::vector<std::string>{std::string(ZEK_TESTDATA_DIR) + "/modelfake.py", "--mode", mode,
                                                     "--log", log_ / "requests", "--location", location});
    auto ready = child_->WaitLine("ready ");
    EXPECT_TRUE(ready) << child_->Stderr();
    if (ready) base_ = "http://127.0.0.1:" + ready->substr(6);
  }
  const std::string& Base() const { return base_; }
  std::string Requests() const { return testing::ReadFile(log_ / "requests"); }

 private:
  testing::TempDir log_;
  std::unique_ptr<testing::Child> child_;
  std::string base_;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_ / "config");
    Reopen();
  }
  void TearDown() override {
    if (core_) {
      EXPECT_TRUE(core_->Close());
    }
  }

  std::string DataDir() const { return tmp_ / "data"; }

  // Closes the core (when open) and opens the data directory again, with
  // opts_.
  void Reopen() {
    if (core_) {
      ASSERT_TRUE(core_->Close());
    }
    table_.reset();
    core_.reset();
    auto c = OpenCore(DataDir(), opts_);
    ASSERT_TRUE(c) << c.error().Text();
    core_ = *c;
    events_ = std::make_shared<Recorder>();
  }

  // Attaches the chosen engine ("none", "fake", "cli") with the recorder
  // and builds the service table; once per opening, before the first call.
  void Start(std::string_view engine = kEngineNone) {
    AttachChosenEngine(*core_, engine, events_);
    table_ = NewServiceTable(core_);
  }

  // "result JSON" ("null" for none) or "error: text"; starts without an
  // engine when nothing was started (also when several threads call at
  // once).
  std::string Call(std::string_view method, std::string_view args, const Ctx& ctx = Ctx::Background()) {
    const ServiceTable* table;
    {
      std::lock_guard l(startMu_);
      if (!table_) Start();
      table = table_.get();
    }
    auto dot = method.find('.');
    auto r = table->Call(ctx, method.substr(0, dot), method.substr(dot + 1), args);
    if (!r) return "error: " + r.error().Text();
    return r->empty() ? "null" : *r;
  }

  // Every event emitted so far (by any thread before this call returns
  // when it was emitted on this one).
  std::vector<Event> Sync() {
    static int marks = 0;
    std::string mark = std::to_string(++marks);
    core_->Emit("test:mark", mark);
    EXPECT_TRUE(testing::Eventually([&] {
      for (const auto& e : events_->Got()) {
        if (e.Name == "test:mark" && e.Payload == mark) return true;
      }
      return false;
    }));
    std::vector<Event> out;
    for (auto& e : events_->Got()) {
      if (e.Name != "test:mark") out.push_back(std::move(e));
    }
    return out;
  }
  // The payloads of one event name, after Sync.
  std::vector<std::string> Emitted(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : Sync()) {
      if (e.Name == name) out.push_back(e.Payload);
    }
    return out;
  }

  // Audit rows of one action as "subject|detail", oldest first.
  std::vector<std::string> Audit(std::string_view action) {
    auto rows = core_->Store().RecentAudit(Ctx::Background(), 1000);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (!rows) return out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      if (it->Event == action) out.push_back(it->Subject + "|" + it->Detail);
    }
    return out;
  }

  testing::TempDir tmp_;
  testing::EnvGuard env_;
  CoreOptions opts_;  // what Reopen opens the core with
  std::shared_ptr<Core> core_;
  std::shared_ptr<Recorder> events_;
  std::unique_ptr<ServiceTable> table_;
  std::mutex startMu_;
};

}  // namespace zek::app::testutil
