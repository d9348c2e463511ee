// The core's services and events on the page's bridge.
#pragma once

#include <memory>
#include <string>

#include "app/service.h"
#include "bridge/bridge.h"
#include "orchestrator/orchestrator.h"

namespace zek::bridge {

// Runs calls by method id through the service table: an unknown id fails
// the call; the rest (argument count, decoding, error texts) is the table's.
CallFunc BindServices(std::shared_ptr<const app::ServiceTable> table);

// The core's event sink in the desktop program: every event goes to each
// page connected to the bridge. Without a bridge it does nothing.
class ShellEmitter final : public orchestrator::Emitter {
 public:
  explicit ShellEmitter(std::shared_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}
  void Emit(std::string_view event, std::string_view payload) override {
    if (bridge_) bridge_->Emit(event, payload);
  }

 private:
  std::shared_ptr<Bridge> bridge_;
};

}  // namespace zek::bridge
