/*
 * Fills the table of callable methods and carries calls through it. NewServiceTable runs the
 * Register function of each listed service, whose builder passes methods to Add, which gives them
 * their hashed ids. A call by name goes through Find, has its argument count checked and then
 * enters the stored handler, which decodes the values. FindID offers the same methods by id.
 */
#include "app/service.h"

#include <algorithm>
#include <array>

#include "app/services.h"
#include "base/codec.h"

namespace zek::app {

namespace {

// The bound methods the page does not call.
constexpr std::array<std::string_view, 14> kNotCalledByPage{
    "ProjectService.Create",        "TaskService.Get",           "ChatService.List",
    "TaskService.RestoreInherit",   "ChatService.Send",          "AccountService.SecretBackend",
    "WorkModeService.GetTaskRoute", "OrchestrationService.Runs", "OrchestrationService.StartRound",
    "LedgerService.ProjectTotals",  "AuthService.ProbeAll",      "EgressService.SetCloudSync",
    "ReachService.Targets",         "TerminalService.Sessions",
};

}  // namespace

uint32_t MethodID(std::string_view service, std::string_view method) {
  std::string name = "zek/internal/app.";
  name += service;
  name += '.';
  name += method;
  return Fnv1a32(name);
}

// A plain search in the exception list, so a name that is not bound at all also yields true.
bool CalledByPage(std::string_view service, std::string_view method) {
  std::string name(service);
  name += '.';
  name += method;
  return std::find(kNotCalledByPage.begin(), kNotCalledByPage.end(), name) == kNotCalledByPage.end();
}

void ServiceTable::Add(Method m) {
  m.ID = MethodID(m.Service, m.Name);
  // Taken before push_back, when the size is still the position the method will get: 0 for the
  // first, 1 for the second.
  index_[m.ID] = methods_.size();
  methods_.push_back(std::move(m));
}

const Method* ServiceTable::FindID(uint32_t id) const {
  auto it = index_.find(id);
  // Points into methods_, so a later Add may invalidate it; the same holds for Find.
  return it == index_.end() ? nullptr : &methods_[it->second];
}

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
  // The handler reads raw[0] up to raw[Params - 1] without checking the size, so the count has to
  // match before it runs. A method without parameters takes "[]".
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
// Each service gets its own block, so the name builder can be reused. #name turns the listed name
// into the service text that lookups and ids use.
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
