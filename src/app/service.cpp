#include "app/service.h"

#include "app/services.h"

namespace zek::app {

const Method* ServiceTable::Find(std::string_view service, std::string_view method) const {
  for (const auto& m : methods_) {
    if (m.Service == service && m.Name == method) return &m;
  }
  return nullptr;
}

Result<std::string> ServiceTable::Call(const Ctx& ctx, std::string_view service, std::string_view method,
                                       std::string_view args_json) const {
  const Method* m = Find(service, method);
  if (m == nullptr) return Fail(Errorf("unknown method {}.{}", service, method));
  return Call(ctx, *m, args_json);
}

Result<std::string> ServiceTable::Call(const Ctx& ctx, const Method& m, std::string_view args_json) const {
  std::vector<json::Raw> args;
  if (auto st = json::Read(args_json, args); !st) {
    return Fail(Errorf("{}: arguments are not a JSON array: {}", m.Qualified(), st.error()));
  }
  if (args.size() != m.Params) {
    return Fail(Errorf("{}: {} argument(s) received, {} expected", m.Qualified(), args.size(), m.Params));
  }
  return m.Call(ctx, args);
}

#define ZEK_APP_DECLARE(name) void Register##name(ServiceBuilder& s);
ZEK_APP_SERVICES(ZEK_APP_DECLARE)
#undef ZEK_APP_DECLARE

std::unique_ptr<ServiceTable> NewServiceTable(std::shared_ptr<Core> core) {
  auto table = std::make_unique<ServiceTable>(std::move(core));
#define ZEK_APP_REGISTER(name)             \
  {                                        \
    ServiceBuilder builder(*table, #name); \
    Register##name(builder);               \
  }
  ZEK_APP_SERVICES(ZEK_APP_REGISTER)
#undef ZEK_APP_REGISTER
  return table;
}

}  // namespace zek::app
