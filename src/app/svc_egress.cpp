// The egress gate and EgressService: the redaction and cloud-sync switches,
// the project's egress policy, per-task confirmations and a preview of the
// masking.
#include <mutex>
#include <optional>
#include <set>

#include "app/core.h"
#include "app/egress.h"
#include "app/service.h"
#include "base/json_strings.h"
#include "base/log.h"
#include "base/text.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"

namespace zek::app {

namespace {

// Payload of the "egress:redacted" event. Gate sends it only when the report counts at least one
// masked value, so Total is above zero in a sent event.
struct RedactedEvent {
  std::string ProjectID;
  std::string Tag;
  std::string Summary;
  int64_t Total = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("projectId", &RedactedEvent::ProjectID), json::F("tag", &RedactedEvent::Tag),
                      json::F("summary", &RedactedEvent::Summary), json::F("total", &RedactedEvent::Total)};
  }
};

// Sent as "egress:changed" by SetRedact. CloudSyncSwitch goes out under the same event name with a
// different field, so a listener must look at which field is present and leave the other switch as
// it was.
struct RedactSwitch {
  bool Redact = false;
  static constexpr auto JsonFields() { return std::tuple{json::F("redact", &RedactSwitch::Redact)}; }
};

struct CloudSyncSwitch {
  bool CloudSync = false;
  static constexpr auto JsonFields() { return std::tuple{json::F("cloudSync", &CloudSyncSwitch::CloudSync)}; }
};

// The reply shared by the service's methods, except Preview. Egress holds the policy after
// PolicyOf, so a project with an empty policy shows as allowed here.
struct EgressState {
  bool Redact = false;
  bool CloudSync = false;
  std::string Project;
  task::Egress Egress;
  bool Confirmed = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("redact", &EgressState::Redact), json::F("cloudSync", &EgressState::CloudSync),
                      json::F("project", &EgressState::Project), json::F("egress", &EgressState::Egress),
                      json::F("confirmed", &EgressState::Confirmed)};
  }
};

// Text is masked whether or not redaction is on; Enabled tells the page if the gate would
// currently do the same to a real prompt.
struct Preview {
  std::string Text;
  int64_t Total = 0;
  std::string Summary;
  std::vector<std::string> Kinds;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("text", &Preview::Text), json::F("total", &Preview::Total),
                      json::F("summary", &Preview::Summary), json::F("kinds", &Preview::Kinds),
                      json::F("enabled", &Preview::Enabled)};
  }
};

// The policy the gate applies: an empty one counts as "allowed".
std::string_view PolicyOf(const task::Project& p) {
  // The view may point into p.Egress, so the project must outlive it; State copies it into a
  // string for that reason.
  return p.Egress.empty() ? task::kEgressAllowed : std::string_view(p.Egress);
}

// A failed read yields an empty string, not the default. The two switches rely on this: empty is
// not "0", so redaction stays on, and empty is not "1", so cloud sync stays off.
std::string Setting(Core& c, const Ctx& ctx, std::string_view key, std::string_view def) {
  auto v = c.Store().GetSetting(ctx, key, def);
  return v ? *v : std::string();
}

Result<EgressState> State(Core& c, const Ctx& ctx, const std::string& project_id, std::string_view task_id) {
  EgressState s;
  s.Redact = RedactOn(c, ctx);
  s.CloudSync = CloudSyncOn(c, ctx);
  s.Project = project_id;
  // Stands when no project is given. With a project id the stored policy replaces it, and a failed
  // project lookup fails the whole call.
  s.Egress = std::string(task::kEgressAsk);
  if (!project_id.empty()) {
    auto p = ZEK_TRY(store::GetProject(c.Store(), ctx, project_id));
    s.Egress = std::string(PolicyOf(p));
  }
  s.Confirmed = c.Egress().Confirmed(task_id);
  return s;
}

// The setting must be written for this to succeed, while the result of the audit entry does not
// change what is returned.
Status SetSwitch(Core& c, const Ctx& ctx, std::string_view key, bool on) {
  std::string_view value = on ? "1" : "0";
  ZEK_TRY(c.Store().SetSetting(ctx, key, value));
  LogDropped(c.Store().Audit(ctx, "egress.switch.changed", key, value), "egress: audit egress.switch.changed");
  return Ok();
}

}  // namespace

// Restores the masked values in a text, using the tables Gate filled for this one call. With
// redaction off both tables are empty.
std::string EgressOut::Unmask(std::string_view text) const {
  const redact::Table tables[] = {PromptValues, SystemValues};
  return redact::Unmask(text, tables);
}

// Finds the task that a tag belongs to: "chat:t1" gives t1 directly, "lead:x:r9" looks up run r9,
// and "s4:attempt:2" looks up subtask s4. A failed lookup gives an empty id, which never counts as
// confirmed, so a project that needs confirmation stays blocked.
std::string EgressTask(Core& c, const Ctx& ctx, std::string_view tag) {
  for (std::string_view prefix : {std::string_view("chat:"), std::string_view("phase2:")}) {
    if (text::HasPrefix(tag, prefix)) return std::string(tag.substr(prefix.size()));
  }
  if (text::HasPrefix(tag, "lead:")) {
    auto colon = tag.rfind(':');
    auto run = store::GetRun(c.Store(), ctx, tag.substr(colon + 1));
    return run ? run->TaskID : std::string();
  }
  std::string_view subtask = tag;
  // Without the marker the whole tag is taken as the subtask id.
  if (auto at = tag.find(":attempt:"); at != std::string_view::npos) subtask = tag.substr(0, at);
  if (subtask.empty()) return {};
  auto sub = store::GetSubtask(c.Store(), ctx, subtask);
  return sub ? sub->TaskID : std::string();
}

namespace {

// The gate; with `json_prompt` the prompt is one JSON value whose string
// values are masked as decoded texts, all in one run.
Result<EgressOut> Gate(Core& c, const Ctx& ctx, const task::Project& p, const engine::Input& in, bool json_prompt) {
  std::string_view policy = PolicyOf(p);
  if (policy == task::kEgressForbidden) {
    LogDropped(c.Store().Audit(ctx, "egress.blocked", p.ID, "project egress=forbidden"),
               "egress: audit egress.blocked");
    return Fail(kEgressForbidden);
  }
  // Tests for "not allowed" rather than for "ask", so an unrecognised stored policy also needs a
  // confirmation. The tag is resolved only here, which spares allowed projects the lookup.
  if (policy != task::kEgressAllowed && !c.Egress().Confirmed(EgressTask(c, ctx, in.Tag))) {
    LogDropped(c.Store().Audit(ctx, "egress.blocked", p.ID, "project egress=" + std::string(policy)),
               "egress: audit egress.blocked");
    return Fail(kEgressNeedsConfirmation);
  }
  // Works on a copy, leaving the caller's input untouched.
  EgressOut out{in, {}, {}};
  if (!RedactOn(c, ctx)) return out;
  redact::Report report;
  std::optional<std::string> masked_json;
  if (json_prompt) {
    // The JSON value may be followed by plain text (a correction, evidence):
    // masked in the same run.
    redact::Masker run;
    // Receives the offset where the JSON value ends, so the tail can be masked separately from the
    // strings inside it.
    size_t rest = 0;
    auto masked = json::MapStrings(
        in.Prompt, [&](std::string_view s) { return run.Mask(s); }, &rest);
    if (masked) {
      // The tail has to go through the run before its report and values are read below, or its
      // hits would be missing from both.
      masked_json = std::move(*masked) + run.Mask(std::string_view(in.Prompt).substr(rest));
      report = run.Report();
      out.PromptValues = run.Values();
    }
  }
  // The else branch serves plain prompts and also a JSON prompt that did not parse, which is then
  // masked as ordinary text instead of being passed on as is.
  if (masked_json) {
    out.Input.Prompt = std::move(*masked_json);
  } else {
    redact::Masked prompt = redact::Text(in.Prompt);
    report = prompt.Report;
    out.Input.Prompt = std::move(prompt.Text);
    out.PromptValues = std::move(prompt.Values);
  }
  // The system text has its own table, but its counts join the prompt's, so one audit entry and
  // one event cover both.
  if (!in.System.empty()) {
    redact::Masked system = redact::Text(in.System);
    report.Add(system.Report);
    out.Input.System = std::move(system.Text);
    out.SystemValues = std::move(system.Values);
  }
  if (report.Total > 0) {
    std::string summary = report.Summary();
    LogDropped(c.Store().Audit(ctx, "egress.redacted", p.ID, summary), "egress: audit egress.redacted");
    c.EmitJSON("egress:redacted", RedactedEvent{p.ID, in.Tag, summary, report.Total});
  }
  return out;
}

}  // namespace

Result<EgressOut> GateEgress(Core& c, const Ctx& ctx, const task::Project& p, const engine::Input& in) {
  return Gate(c, ctx, p, in, false);
}

Result<EgressOut> GateEgressJSON(Core& c, const Ctx& ctx, const task::Project& p, const engine::Input& in) {
  return Gate(c, ctx, p, in, true);
}

// On unless the stored value is exactly "0".
bool RedactOn(Core& c, const Ctx& ctx) { return Setting(c, ctx, kRedactSetting, "1") != "0"; }

bool CloudSyncOn(Core& c, const Ctx& ctx) { return Setting(c, ctx, kCloudSyncSetting, "0") == "1"; }

// Decides by the same policy rules as Gate, but takes the task id directly, writes no audit entry
// and does not look at the cloud-sync switch.
Status CloudEgressOK(Core& c, const task::Project& p, std::string_view task_id) {
  std::string_view policy = PolicyOf(p);
  if (policy == task::kEgressAllowed) return Ok();
  if (policy == task::kEgressForbidden) return Fail(kEgressForbidden);
  if (c.Egress().Confirmed(task_id)) return Ok();
  return Fail(kEgressNeedsConfirmation);
}

bool EgressService::Confirmed(std::string_view task_id) {
  if (task_id.empty()) return false;
  std::lock_guard l(mu_);
  return tasks_.contains(task_id);
}

// Kept in this object's set under the mutex and not written to the store; confirming a task twice
// changes nothing.
void EgressService::Confirm(std::string_view task_id) {
  if (task_id.empty()) return;
  std::lock_guard l(mu_);
  tasks_.emplace(task_id);
}

void RegisterEgressService(ServiceBuilder& s) {
  s.Method("Confirm", [](Core& c, const Ctx& ctx, std::string project_id, std::string task_id) -> Result<EgressState> {
    if (task_id.empty()) return Fail(CodeError(kInvalidArgument, "task is required"));
    c.Egress().Confirm(task_id);
    LogDropped(c.Store().Audit(ctx, "egress.confirmed", task_id, project_id), "egress: audit egress.confirmed");
    return State(c, ctx, project_id, task_id);
  });
  s.Method("Preview", [](Core& c, const Ctx& ctx, std::string text) {
    redact::Masked m = redact::Text(text);
    // Members are initialised left to right; moving the text out first leaves the report intact
    // for the later ones.
    return Preview{std::move(m.Text), m.Report.Total, m.Report.Summary(), m.Report.Kinds(), RedactOn(c, ctx)};
  });
  s.Method("SetCloudSync", [](Core& c, const Ctx& ctx, bool on) -> Result<EgressState> {
    ZEK_TRY(SetSwitch(c, ctx, kCloudSyncSetting, on));
    c.EmitJSON("egress:changed", CloudSyncSwitch{on});
    // With no project or task named, the reply shows "ask" and unconfirmed beside the real
    // switches.
    return State(c, ctx, "", "");
  });
  s.Method("SetProject",
           [](Core& c, const Ctx& ctx, std::string project_id, std::string policy) -> Result<EgressState> {
             if (!task::ParseEgress(policy)) {
               return Fail(CodeError(kInvalidArgument, "egress must be forbidden / ask / allowed"));
             }
             ZEK_TRY(store::SetProjectEgress(c.Store(), ctx, project_id, policy));
             LogDropped(c.Store().Audit(ctx, "egress.switch.changed", project_id, policy),
                        "egress: audit egress.switch.changed");
             c.EmitJSON("projects:changed", project_id);
             return State(c, ctx, project_id, "");
           });
  s.Method("SetRedact", [](Core& c, const Ctx& ctx, bool on, bool confirm) -> Result<EgressState> {
    // Only switching off needs the extra flag; confirm is ignored when switching on.
    if (!on && !confirm) {
      return Fail(CodeError(kInvalidArgument, "turning redaction off needs an explicit confirmation"));
    }
    ZEK_TRY(SetSwitch(c, ctx, kRedactSetting, on));
    c.EmitJSON("egress:changed", RedactSwitch{on});
    return State(c, ctx, "", "");
  });
  s.Method("State", [](Core& c, const Ctx& ctx, std::string project_id, std::string task_id) {
    return State(c, ctx, project_id, task_id);
  });
}

}  // namespace zek::app
