// The egress gate: every engine call that can send text off the machine
// passes it just before the runner is called. The project's policy may
// refuse the call; while the redaction switch is on, secrets and personal
// data in the prompt and the system text are masked. EgressService (in
// svc_egress.cpp) holds the switches, the project's policy and the per-task
// confirmations.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "engine/engine.h"
#include "redact/redact.h"
#include "task/task.h"

namespace zek::app {

class Core;

// The gate's refusals; callers recognise them by identity.
inline const Sentinel kEgressForbidden{"egress forbidden by project setting"};
inline const Sentinel kEgressNeedsConfirmation{"egress needs confirmation"};

// The settings of the two switches.
inline constexpr std::string_view kRedactSetting = "egress.redact";
inline constexpr std::string_view kCloudSyncSetting = "egress.cloud_sync";

// What the gate lets out: the input to send and the value tables of the
// prompt and of the system text (empty when nothing was masked in them).
struct EgressOut {
  engine::Input Input;
  redact::Table PromptValues;
  redact::Table SystemValues;

  // True when anything was masked.
  bool Masked() const { return !PromptValues.empty() || !SystemValues.empty(); }
  // Puts the real values back into an answer written from the masked input.
  std::string Unmask(std::string_view text) const;
};

// The gate. Policy "forbidden" refuses every call (kEgressForbidden, audit
// "egress.blocked"); "ask" refuses a call whose task (found from the input's
// tag) is not confirmed (kEgressNeedsConfirmation, same audit row); an empty
// policy counts as "allowed". Then, unless redaction is off, the prompt and
// the system text are masked, each in a run of its own; anything masked is
// audited ("egress.redacted") and told to the page ("egress:redacted").
Result<EgressOut> GateEgress(Core& c, const Ctx& ctx, const task::Project& p, const engine::Input& in);

// The gate for a call whose prompt begins with one JSON value: as GateEgress,
// but what is masked are the decoded texts of the value's strings and the
// text after the value, in one run, written back in place. Masking the encoded text instead would let an
// escape hide a secret from the rules ("\npassword: …" has no word
// boundary before "password") or mask part of an escape with the value. A
// prompt that does not begin with valid JSON is masked as plain text.
Result<EgressOut> GateEgressJSON(Core& c, const Ctx& ctx, const task::Project& p, const engine::Input& in);

// The task a call tag belongs to: "chat:<task>" and "phase2:<task>" name it;
// "lead:<kind>:<round>", "<subtask>:attempt:<n>" and a bare subtask id lead
// to the round's task through the store. Empty when none is found.
std::string EgressTask(Core& c, const Ctx& ctx, std::string_view tag);

// The redaction switch (on unless stored as "0"; on when it cannot be read).
bool RedactOn(Core& c, const Ctx& ctx);
// The cloud-sync switch (on only when stored as "1").
bool CloudSyncOn(Core& c, const Ctx& ctx);
// Whether traffic other than engine calls may leave for this project and
// task: "allowed" (or empty) passes, "forbidden" never, anything else only
// for a confirmed task.
Status CloudEgressOK(Core& c, const task::Project& p, std::string_view task_id);

// The egress service's own state: the tasks whose egress the user
// confirmed since the core opened (never forgotten while it is open).
class EgressService {
 public:
  // Whether the task was confirmed (never for "").
  bool Confirmed(std::string_view task_id);
  // Records the confirmation of a task for the life of the core.
  void Confirm(std::string_view task_id);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> tasks_;
};

}  // namespace zek::app
