// The managed runner: wraps the engine runner so that every call passes the
// policy gate first, stays cancellable by the agent while it runs (sign-out,
// a lapsed identity lease, a new policy, closing) and leaves one
// "runtime.call" event in the audit chain afterwards.
#pragma once

#include <memory>

#include "engine/engine.h"
#include "management/agent.h"

namespace zek::management {

class Runner : public engine::Runner {
 public:
  Runner(std::shared_ptr<management::Agent> agent, std::shared_ptr<engine::Runner> next,
         engine::ChannelFunc channel = {}, bool m1 = false)
      : Agent(std::move(agent)), Next(std::move(next)), Channel(std::move(channel)), M1(m1) {}

  const std::shared_ptr<management::Agent> Agent;
  const std::shared_ptr<engine::Runner> Next;
  // The channel of an account ("api" or "sub"); absent: every call is "sub".
  const engine::ChannelFunc Channel;
  // Calls of M1 work (the orchestrator's copy).
  const bool M1;

  // A refused call returns an empty result with the gate's code and leaves
  // no event. When the call succeeded but its event could not be saved, the
  // result comes back together with the save's error.
  engine::Outcome Run(const Ctx& ctx, const provider::Binding& binding, const engine::Input& in,
                      const engine::EventFunc& on) override;
  // The wrapped runner's answer.
  bool Resumes(const provider::Binding& binding) const override { return Next && Next->Resumes(binding); }
};

}  // namespace zek::management
