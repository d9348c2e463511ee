/*
 * Adapts the service table to the bridge's call function; the returned closure shares ownership of
 * the table, which therefore lives as long as the closure.
 */
#include "bridge/binding.h"

#include "base/format.h"

namespace zek::bridge {

CallFunc BindServices(std::shared_ptr<const app::ServiceTable> table) {
  return [table = std::move(table)](const Ctx& ctx, uint32_t id, std::string_view args) -> Result<std::string> {
    const app::Method* m = table->FindID(id);
    if (m == nullptr) return Fail(Errorf("unknown method id {}", id));
    return table->Call(ctx, *m, args);
  };
}

}  // namespace zek::bridge
