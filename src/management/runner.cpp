/*
 * Takes one engine call through the gate, runs it under a context the agent can cancel, and
 * records how it ended. The call sits in the agent's active_ map from admission until its event is
 * appended, both under the agent's mutex, which is free while the engine works. For a customer, a
 * second thread cancels the call when the lease runs out.
 */
#include "management/runner.h"

#include <chrono>
#include <thread>

#include "base/codec.h"
#include "management/chain.h"

namespace zek::management {

namespace {

// A lapsed lease is noticed up to about this much late.
constexpr Duration kLeaseWatch = std::chrono::milliseconds(200);

// The policy's word for an account channel.
std::string PolicyChannel(std::string channel) {
  if (channel == provider::kChannelSub) return "subscription";
  return channel;
}

}  // namespace

engine::Outcome Runner::Run(const Ctx& ctx, const provider::Binding& binding, const engine::Input& in,
                            const engine::EventFunc& on) {
  management::Agent& a = *Agent;
  const std::string channel = PolicyChannel(Channel ? Channel(binding.AccountID) : std::string(provider::kChannelSub));

  const std::string id = NewUUIDv4();
  auto [call_ctx, cancel_call] = WithCancel(ctx);
  auto cancel = std::make_shared<CancelFunc>(std::move(cancel_call));
  bool customer = false;
  {
    // Check and entry share one lock, so two calls cannot both take the last free slot.
    std::lock_guard l(a.mu_);
    if (auto st = a.Check(M1, binding.Vendor, channel); !st) return {{}, st.error()};
    a.active_[id] = [cancel] { (*cancel)(); };
    customer = a.s_.Customer;
  }

  // A customer's call lives only as long as the identity lease.
  std::thread watcher;
  if (customer) {
    watcher = std::thread([&a, call_ctx = call_ctx, cancel] {
      while (!call_ctx.WaitFor(kLeaseWatch)) {
        if (a.Now().UnixMilli() >= a.identity_until_.load()) {
          (*cancel)();
          return;
        }
      }
    });
  }

  const auto start = MonoNow();
  engine::Outcome out = Next->Run(call_ctx, binding, in, on);
  (*cancel)();
  // The cancel above wakes the watcher; without it the join could wait until the lease ends.
  if (watcher.joinable()) watcher.join();

  std::lock_guard l(a.mu_);
  a.active_.erase(id);
  // An unmanaged node keeps no events.
  if (a.s_.URL.empty()) return out;

  const engine::Usage& u = out.Result.Usage;
  CallData d;
  // Other tiers leave the amount and currency unset.
  if (u.Tier == engine::kTierOfficial || u.Tier == engine::kTierLocalEst) {
    d.amount = u.Amount;
    d.currency = label(u.Currency);
  }
  if (u.Known) {
    d.cacheCreate = u.CacheCreate;
    d.cacheRead = u.CacheRead;
    d.inputTokens = u.InputTokens;
    d.outputTokens = u.OutputTokens;
  }
  d.callId = id;
  d.channel = channel;
  d.costSource = u.Tier;
  if (!out.Err) {
    d.status = "completed";
  } else if (Is(out.Err, kCanceled)) {
    d.status = "cancelled";
    d.failure = "cancelled";
  } else {
    d.status = "failed";
    d.failure = engine::Classify(out.Err);
  }
  d.mode = M1 ? "M1" : "M0";
  d.model = label(binding.Model);
  d.usageKnown = u.Known;
  d.vendor = label(binding.Vendor);
  d.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(MonoNow() - start).count();
  auto appended = a.AppendEventLocked(kEventRuntimeCall, json::Write(d));
  // An engine error is kept; the save's error shows only on a call that succeeded.
  if (!out.Err && !appended) out.Err = appended.error();
  return out;
}

}  // namespace zek::management
