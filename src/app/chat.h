// The chat turn (ChatService in svc_chat.cpp): a message with optional file
// references is stored and answered by the task's lead engine in the
// background, or, in work mode M1, starts a round. What other services
// need of it stands here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "context/context.h"

namespace zek::engine {
struct Usage;
}
namespace zek::provider {
struct Binding;
}
namespace zek::task {
struct Project;
struct Task;
}  // namespace zek::task

namespace zek::app {

class Core;

// The answer to a send.
struct SendResult {
  context::Message Message;  // the stored user message (round path: the task's last message)
  std::string EngineState;   // "running", "not_connected" or "orchestrating"
  std::string Fingerprint;   // of the task's messages after the send
  std::string RunID;         // the round started, else empty
  std::string WorkMode;      // the project's

  static constexpr auto JsonFields() {
    return std::tuple{json::F("message", &SendResult::Message), json::F("engineState", &SendResult::EngineState),
                      json::F("fingerprint", &SendResult::Fingerprint), json::F("runId", &SendResult::RunID),
                      json::F("workMode", &SendResult::WorkMode)};
  }
  ZEK_JSON_CODEC(SendResult);
};

struct LeadCall;

// The chat's own state: the busy mark, that is the tasks with a lead call
// in flight, and those calls.
class ChatService {
 public:
  explicit ChatService(Core& core);
  ~ChatService();

  // Whether a chat engine call of the task is in flight (from the send that
  // decided it until the call has ended in any way). A driver that must not
  // start beside it tests this with the core's workbench lock held.
  bool Busy(std::string_view task_id);

  // Stops the task's lead call, if one is in flight: the task is free at
  // once, the call's engine call is cancelled (a CLI's whole process tree
  // ends), the stop is recorded in the audit log ("chat.engine_cancelled")
  // and reported as "chat:engine" "cancelled", after which the call reports
  // nothing more and keeps no answer. False when there was none to stop.
  bool StopLeadCall(std::string_view task_id);

  // Marks the task busy with a new lead call, on the core's lifetime.
  std::shared_ptr<LeadCall> MarkBusy(std::string_view task_id);
  // Frees the task of the lead call (of any call when `call` is null); the
  // call it was busy with, or null when it was free or busy with another.
  std::shared_ptr<LeadCall> Unmark(std::string_view task_id, const LeadCall* call = nullptr);

 private:
  Core& core_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LeadCall>, std::less<>> tasks_;
};

// Stores the cost-ledger row of a lead call of the task through `channel`:
// tokens when the usage is known, priced officially when the engine
// reported an amount, else estimated from the model; without usage,
// nothing but the row itself.
void RecordLeadCost(Core& c, const task::Project& p, const task::Task& t, const provider::Binding& b,
                    std::string_view channel, const engine::Usage& u);

}  // namespace zek::app
