#include <gtest/gtest.h>

#include "app/egress.h"
#include "app/testutil_test.h"
#include "store/projects.h"
#include "store/rounds.h"

namespace zek::app {
namespace {

class EgressTest : public testutil::CoreTest {
 protected:
  task::Project Project(std::string_view policy) {
    auto p = store::CreateProject(core_->Store(), Ctx(), "P", tmp_.path(), {});
    EXPECT_TRUE(p) << p.error().Text();
    if (!policy.empty()) {
      EXPECT_TRUE(store::SetProjectEgress(core_->Store(), Ctx(), p->ID, policy));
      p->Egress = std::string(policy);
    }
    return *p;
  }
  std::string Task(const task::Project& p) { return store::CreateTask(core_->Store(), Ctx(), p.ID, "T")->ID; }

  static engine::Input In(std::string prompt, std::string tag, std::string system = "") {
    engine::Input in;
    in.Prompt = std::move(prompt);
    in.System = std::move(system);
    in.Tag = std::move(tag);
    in.WorkDir = "/w";
    return in;
  }
};

TEST_F(EgressTest, PreviewMasksWhateverTheSwitchSays) {
  const std::string args = R"(["mail a@b.co and a@b.co, password: hunter2hunter"])";
  EXPECT_EQ(Call("EgressService.Preview", args),
            R"({"text":"mail 〔邮箱1〕 and 〔邮箱1〕, password: 〔密钥1〕","total":3,)"
            R"("summary":"脱敏 3 处：邮箱 2、密钥 1","kinds":["密钥","邮箱"],"enabled":true})");
  ASSERT_NE(Call("EgressService.SetRedact", "[false,true]").find(R"("redact":false)"), std::string::npos);
  EXPECT_EQ(Call("EgressService.Preview", R"([""])"),
            R"({"text":"","total":0,"summary":"","kinds":[],"enabled":false})");
}

// The policies of the gate with redaction on and off.
TEST_F(EgressTest, GateByPolicyAndSwitch) {
  const std::string prompt = "ask ada@example.com about it";
  const std::string masked = "ask 〔邮箱1〕 about it";
  struct Case {
    const char* name;
    std::string policy;
    bool redact;
    std::string prompt;
    std::string want;  // the prompt sent, or "error: ..."
    std::vector<std::string> blocked, redacted, events;
  };
  const Case cases[] = {
      {"forbidden refuses",
       "forbidden",
       true,
       prompt,
       "error: egress forbidden by project setting",
       {"|project egress=forbidden"},
       {},
       {}},
      {"allowed masks",
       "allowed",
       true,
       prompt,
       masked,
       {},
       {"|脱敏 1 处：邮箱 1"},
       {R"({"projectId":"","tag":"chat:t1","summary":"脱敏 1 处：邮箱 1","total":1})"}},
      {"empty policy counts as allowed",
       "",
       true,
       prompt,
       masked,
       {},
       {"|脱敏 1 处：邮箱 1"},
       {R"({"projectId":"","tag":"chat:t1","summary":"脱敏 1 处：邮箱 1","total":1})"}},
      {"redaction off sends the prompt as given", "allowed", false, prompt, prompt, {}, {}, {}},
      {"nothing to mask writes nothing", "allowed", true, "plain words", "plain words", {}, {}, {}},
      {"forbidden with redaction off still refuses",
       "forbidden",
       false,
       prompt,
       "error: egress forbidden by project setting",
       {"|project egress=forbidden"},
       {},
       {}},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sync();
    events_->Clear();
    const size_t blocked = Audit("egress.blocked").size(), redacted = Audit("egress.redacted").size();
    auto since = [](std::vector<std::string> rows, size_t n) {
      return std::vector<std::string>(rows.begin() + n, rows.end());
    };
    ASSERT_TRUE(core_->Store().SetSetting(Ctx(), kRedactSetting, c.redact ? "1" : "0"));
    task::Project p;  // not stored: the gate reads only its policy and id
    p.Egress = c.policy;
    auto out = GateEgress(*core_, Ctx(), p, In(c.prompt, "chat:t1"));
    EXPECT_EQ(out ? out->Input.Prompt : "error: " + out.error().Text(), c.want);
    if (out) {
      EXPECT_EQ(out->Input.WorkDir, "/w");
      EXPECT_EQ(out->Input.Tag, "chat:t1");
      EXPECT_EQ(out->Masked(), c.want == masked);
    } else {
      EXPECT_TRUE(Is(out.error(), kEgressForbidden));
    }
    EXPECT_EQ(since(Audit("egress.blocked"), blocked), c.blocked);
    EXPECT_EQ(since(Audit("egress.redacted"), redacted), c.redacted);
    EXPECT_EQ(Emitted("egress:redacted"), c.events);
  }
}

TEST_F(EgressTest, SystemTextAndPromptAreMaskedApartAndUnmaskedTogether) {
  Start();
  task::Project p = Project("allowed");
  auto out = GateEgress(
      *core_, Ctx(), p,
      In("write to ada@example.com, key sk-ant-abcdefghijklmnopqrstu", "chat:t", "reply as ada@example.com"));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Input.Prompt, "write to 〔邮箱1〕, key 〔密钥1〕");
  EXPECT_EQ(out->Input.System, "reply as 〔邮箱1〕");
  // Both texts' counts add up in one row and one event.
  EXPECT_EQ(Audit("egress.redacted"), std::vector<std::string>{p.ID + "|脱敏 3 处：邮箱 2、密钥 1"});
  EXPECT_EQ(out->Unmask("sent 〔邮箱1〕 the 〔密钥1〕; 〔邮箱9〕 is unknown"),
            "sent ada@example.com the sk-ant-abcdefghijklmnopqrstu; 〔邮箱9〕 is unknown");

  // One placeholder standing for two values (each text numbers its own)
  // is left as it is.
  auto apart = GateEgress(*core_, Ctx(), p, In("to ada@example.com", "chat:t", "from bob@example.com"));
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->Unmask("〔邮箱1〕"), "〔邮箱1〕");
}

// "ask" lets a call out only for a confirmed task, found from the call's tag.
TEST_F(EgressTest, AskNeedsTheTaskConfirmed) {
  Start();
  task::Project p = Project("ask");
  std::string task = Task(p);
  auto run = store::CreateRun(core_->Store(), Ctx(), task, "acc", "go");
  ASSERT_TRUE(run);
  task::Subtask item;
  item.Title = "a";
  item.Input = "do";
  item.Expected = "done";
  item.BudgetCap = 1;
  item.TimeoutSec = 60;
  auto subs = store::CreateSubtasks(core_->Store(), Ctx(), run->ID, {item});
  ASSERT_TRUE(subs) << subs.error().Text();
  const std::string sub = subs->front().ID;

  const std::vector<std::string> tags = {"chat:" + task,          "phase2:" + task,   "lead:plan:" + run->ID,
                                         "lead:close:" + run->ID, sub + ":attempt:2", sub};
  for (const auto& tag : tags) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(EgressTask(*core_, Ctx(), tag), task);
    auto refused = GateEgress(*core_, Ctx(), p, In("hello", tag));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kEgressNeedsConfirmation));
  }
  EXPECT_EQ(Audit("egress.blocked").size(), tags.size());
  EXPECT_EQ(Audit("egress.blocked").front(), p.ID + "|project egress=ask");

  EXPECT_EQ(Call("EgressService.Confirm", json::Write(std::vector<std::string>{p.ID, task})),
            R"({"redact":true,"cloudSync":false,"project":")" + p.ID + R"(","egress":"ask","confirmed":true})");
  EXPECT_EQ(Audit("egress.confirmed"), std::vector<std::string>{task + "|" + p.ID});
  for (const auto& tag : tags) {
    SCOPED_TRACE(tag);
    auto sent = GateEgress(*core_, Ctx(), p, In("mail ada@example.com", tag));
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(sent->Input.Prompt, "mail 〔邮箱1〕");
  }
  // Tags that name no task, or another task, stay refused.
  for (std::string tag : {"", "chat:", "chat:other", "lead:plan:nope", "nope:attempt:1", "nope"}) {
    SCOPED_TRACE(tag);
    EXPECT_FALSE(GateEgress(*core_, Ctx(), p, In("hello", tag)));
  }
  EXPECT_TRUE(CloudEgressOK(*core_, p, task));
  EXPECT_TRUE(Is(CloudEgressOK(*core_, p, "other").error(), kEgressNeedsConfirmation));

  // Confirmations last as long as the core.
  Reopen();
  Start();
  EXPECT_FALSE(core_->Egress().Confirmed(task));
  EXPECT_FALSE(GateEgress(*core_, Ctx(), p, In("hello", "chat:" + task)));
}

TEST_F(EgressTest, CloudEgressByPolicy) {
  core_->Egress().Confirm("t");
  struct Case {
    std::string policy, task, want;
  };
  const Case cases[] = {
      {"allowed", "", ""},
      {"", "", ""},
      {"forbidden", "t", "egress forbidden by project setting"},
      {"ask", "t", ""},
      {"ask", "u", "egress needs confirmation"},
      {"ask", "", "egress needs confirmation"},
  };
  for (const auto& c : cases) {
    task::Project p;
    p.Egress = c.policy;
    auto st = CloudEgressOK(*core_, p, c.task);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.policy << " " << c.task;
  }
}

TEST_F(EgressTest, Switches) {
  const std::string off = R"({"redact":false,"cloudSync":false,"project":"","egress":"ask","confirmed":false})";
  const std::string on = R"({"redact":true,"cloudSync":false,"project":"","egress":"ask","confirmed":false})";
  EXPECT_EQ(Call("EgressService.State", R"(["",""])"), on);
  EXPECT_EQ(Call("EgressService.SetRedact", "[false,false]"),
            "error: ZEK_INVALID_ARGUMENT: turning redaction off needs an explicit confirmation");
  EXPECT_TRUE(Emitted("egress:changed").empty());
  EXPECT_EQ(Call("EgressService.SetRedact", "[false,true]"), off);
  EXPECT_FALSE(RedactOn(*core_, Ctx()));
  EXPECT_EQ(Call("EgressService.SetRedact", "[true,false]"), on);
  EXPECT_EQ(Call("EgressService.SetCloudSync", "[true]"),
            R"({"redact":true,"cloudSync":true,"project":"","egress":"ask","confirmed":false})");
  EXPECT_TRUE(CloudSyncOn(*core_, Ctx()));
  EXPECT_EQ(Emitted("egress:changed"),
            (std::vector<std::string>{R"({"redact":false})", R"({"redact":true})", R"({"cloudSync":true})"}));
  EXPECT_EQ(Audit("egress.switch.changed"),
            (std::vector<std::string>{"egress.redact|0", "egress.redact|1", "egress.cloud_sync|1"}));

  // Any stored value but "0" keeps redaction on; only "1" turns cloud sync on.
  ASSERT_TRUE(core_->Store().SetSetting(Ctx(), kRedactSetting, "no"));
  ASSERT_TRUE(core_->Store().SetSetting(Ctx(), kCloudSyncSetting, "yes"));
  EXPECT_TRUE(RedactOn(*core_, Ctx()));
  EXPECT_FALSE(CloudSyncOn(*core_, Ctx()));
}

TEST_F(EgressTest, ProjectPolicyAndConfirmations) {
  task::Project p = Project("");
  const std::string id = p.ID;
  auto call = [&](std::string_view method, std::vector<std::string> args) { return Call(method, json::Write(args)); };
  EXPECT_EQ(call("EgressService.SetProject", {id, "never"}),
            "error: ZEK_INVALID_ARGUMENT: egress must be forbidden / ask / allowed");
  EXPECT_EQ(call("EgressService.SetProject", {"nope", "ask"}).rfind("error: ZEK_NOT_FOUND: ", 0), 0u);
  EXPECT_EQ(call("EgressService.SetProject", {id, "forbidden"}),
            R"({"redact":true,"cloudSync":false,"project":")" + id + R"(","egress":"forbidden","confirmed":false})");
  EXPECT_EQ(Emitted("projects:changed"), std::vector<std::string>{"\"" + id + "\""});
  EXPECT_EQ(Audit("egress.switch.changed"), std::vector<std::string>{id + "|forbidden"});
  EXPECT_NE(call("EgressService.State", {id, ""}).find(R"("egress":"forbidden")"), std::string::npos);

  EXPECT_EQ(call("EgressService.Confirm", {id, ""}), "error: ZEK_INVALID_ARGUMENT: task is required");
  // A confirmation for an unknown project is kept even though its state
  // cannot be read.
  EXPECT_EQ(call("EgressService.Confirm", {"nope", "t9"}).rfind("error: ZEK_NOT_FOUND: ", 0), 0u);
  EXPECT_TRUE(core_->Egress().Confirmed("t9"));
  EXPECT_FALSE(core_->Egress().Confirmed(""));
  EXPECT_NE(call("EgressService.State", {"", "t9"}).find(R"("confirmed":true)"), std::string::npos);
}

}  // namespace
}  // namespace zek::app
