// Shared pieces of the management tests: settings kept in memory (with a
// switch that makes saving fail), a clock the test moves, an engine that
// holds its calls until told, and an agent wired to the loopback server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/json.h"
#include "engine/engine.h"
#include "management/agent.h"
#include "management/fake/server.h"
#include "management/runner.h"
#include "testing/clock.h"
#include "testing/testing.h"

namespace zek::management::testing {

class MemStorage : public Storage {
 public:
  Result<std::string> GetSetting(const Ctx&, std::string_view key, std::string_view def) override {
    std::lock_guard l(mu_);
    if (auto it = values_.find(std::string(key)); it != values_.end()) return it->second;
    return std::string(def);
  }
  zek::Status SetSetting(const Ctx&, std::string_view key, std::string_view value) override {
    std::lock_guard l(mu_);
    if (fail_ || (fail_after_ >= 0 && fail_after_-- == 0)) {
      fail_after_ = -1;
      fail_ = true;
      return Fail(Error("store: disk I/O error"));
    }
    values_[std::string(key)] = std::string(value);
    ++writes_;
    return Ok();
  }
  void SetFailing(bool fail) {
    std::lock_guard l(mu_);
    fail_ = fail;
  }
  // The next n saves succeed, every later one fails.
  void FailAfter(int n) {
    std::lock_guard l(mu_);
    fail_after_ = n;
  }
  void Put(std::string_view value) {
    std::lock_guard l(mu_);
    values_[std::string(kStateKey)] = std::string(value);
  }
  std::string Get() {
    std::lock_guard l(mu_);
    return values_[std::string(kStateKey)];
  }
  int Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  bool fail_ = false;
  int fail_after_ = -1;
  int writes_ = 0;
};

using zek::testing::ManualClock;
// Where the tests' clock starts.
inline const Time kClockStart = Time::FromUnix(1'800'000'000, 250'000'000);

// An engine whose calls wait until released (or until their context ends,
// answering with the context's error).
class HeldEngine : public engine::Runner {
 public:
  engine::Outcome Run(const Ctx& ctx, const provider::Binding&, const engine::Input&,
                      const engine::EventFunc&) override {
    auto reg = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++running_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ || ctx.Done(); });
    --running_;
    cv_.notify_all();
    if (!released_) return {{}, ctx.Err()};
    return answer_;
  }
  // Blocks until n calls are in progress.
  void WaitRunning(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return running_ >= n; });
  }
  void Release(engine::Outcome answer = {}) {
    std::lock_guard l(mu_);
    released_ = true;
    answer_ = std::move(answer);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool released_ = false;
  engine::Outcome answer_;
};

// An engine that answers at once with a fixed outcome.
class FixedEngine : public engine::Runner {
 public:
  explicit FixedEngine(engine::Outcome out = {}) : out_(std::move(out)) {}
  engine::Outcome Run(const Ctx& ctx, const provider::Binding&, const engine::Input&,
                      const engine::EventFunc&) override {
    ++calls;
    if (ctx.Done()) return {{}, ctx.Err()};
    return out_;
  }
  std::atomic<int> calls{0};

 private:
  engine::Outcome out_;
};

inline provider::Binding Claude() { return {"anthropic", "claude-sonnet-4-5", "std", "acc-1"}; }

// A test with its own key folder, a loopback management server, settings in
// memory and a clock it moves.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_.path());
    auto s = fake::Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    server_->SetClock(clock_.Fn());
  }

  Options Opts() {
    Options o;
    o.Version = "1.4.0-test";
    o.Client = server_->ClientOptions();
    o.DefaultURL = server_->URL();
    o.Now = clock_.Fn();
    o.Login = [this](const Ctx&, std::string_view issuer, std::string_view product) -> Result<Identity> {
      logins_.push_back(std::string(issuer) + " " + std::string(product));
      if (access_token_.empty()) return Fail(Error("VYR_LOGIN_FAILED"));
      return Identity{"sub-1", "ada@example.com", access_token_};
    };
    return o;
  }

  std::shared_ptr<Agent> OpenAgent(Options o) {
    auto a = Agent::Open(storage_, std::move(o));
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : nullptr;
  }
  std::shared_ptr<Agent> OpenAgent() { return OpenAgent(Opts()); }

  // An agent enrolled with a code and approved with a first sync.
  std::shared_ptr<Agent> Enrolled() {
    auto a = OpenAgent();
    EXPECT_TRUE(a->Configure(Ctx(), server_->URL(), "CODE-1"));
    auto st = a->Sync(Ctx());
    EXPECT_TRUE(st) << st.error().Text();
    return a;
  }

  // A customer signed in (lease open) through the injected sign-in.
  std::shared_ptr<Agent> SignedIn() {
    auto a = OpenAgent();
    auto st = a->SignIn(Ctx());
    EXPECT_TRUE(st) << st.error().Text();
    return a;
  }

  zek::testing::TempDir tmp_;
  zek::testing::EnvGuard env_;
  ManualClock clock_{kClockStart};
  std::unique_ptr<fake::Server> server_;
  std::shared_ptr<MemStorage> storage_ = std::make_shared<MemStorage>();
  std::string access_token_ = "access-token-1";
  std::vector<std::string> logins_;
};

inline std::string CodeOf(const zek::Status& st) { return st ? "" : st.error().Text(); }
inline std::string CodeOf(const engine::Outcome& out) { return out.Err ? out.Err.Text() : ""; }

}  // namespace zek::management::testing
