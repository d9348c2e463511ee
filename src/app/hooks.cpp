// The orchestrator's hooks. Each forwards to the core operation of the
// area that owns it; an area not built yet answers as an unconfigured one.
#include "app/hooks.h"

#include "app/core.h"
#include "app/egress.h"
#include "app/rounds.h"
#include "app/tasks.h"
#include "task/task.h"

namespace zek::app {

namespace {

// The gate, with the unmask step of a call in which anything was masked.
Result<orchestrator::Egressed> EgressHook(Core& c, const Ctx& ctx, const task::Project& p, const engine::Input& in) {
  auto out = ZEK_TRY(GateEgress(c, ctx, p, in));
  orchestrator::Egressed sent{std::move(out.Input), {}};
  if (out.Masked()) {
    sent.Unmask = [values = std::make_shared<EgressOut>(std::move(out))](std::string_view text) {
      return values->Unmask(text);
    };
  }
  return sent;
}

// The lead runs on the task's effective binding.
provider::Binding LeadBinding(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t) {
  return EffectiveOf(c, ctx, p, t).Binding;
}

}  // namespace

orchestrator::Options HookOptions(Core& core) {
  Core* c = &core;  // the orchestrator lives inside the core
  orchestrator::Options o;
  o.Catalog = core.SharedCatalog();
  o.Egress = [c](const Ctx& ctx, const task::Project& p, const engine::Input& in) {
    return EgressHook(*c, ctx, p, in);
  };
  o.Lead = [c](const Ctx& ctx, const task::Project& p, const task::Task& t) { return LeadBinding(*c, ctx, p, t); };
  o.Decide = [c](const Ctx& ctx, std::string_view q, const std::vector<orchestrator::Choice>& choices) {
    return TesslyDecision(*c, ctx, q, choices);
  };
  o.WriteScope = [c](const Ctx& ctx, const task::Project& p) { return M1WriteScope(*c, ctx, p); };
  o.BeforeCall = [c](const Ctx& ctx, const task::Task& t, const provider::Binding& b, std::string_view tag) {
    return WorkflowBeforeCall(*c, ctx, t, b, tag);
  };
  o.AfterCall = [c](const Ctx& ctx, const task::Task& t, std::string_view tag, const engine::CallResult& r,
                    const zek::Error& err) { WorkflowAfterCall(*c, ctx, t, tag, r, err); };
  return o;
}

}  // namespace zek::app
