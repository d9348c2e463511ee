// What a workbench start may authorise: the capabilities of this machine
// (check programs pinned by hash, the video renderer, the SMTP account), the
// scope built from a start request, the text sources a start may read and
// the model pool of work mode M1.
#include <array>
#include <set>
#include <string>

#include "app/core.h"
#include "app/tasks.h"
#include "app/workbench.h"
#include "base/text.h"
#include "mailnet/smtp.h"
#include "media/media.h"
#include "orchestrator/pool.h"
#include "platform/command.h"
#include "platform/process.h"
#include "provider/catalog.h"
#include "store/accounts.h"
#include "store/projects.h"
#include "store/store.h"
#include "workflow/scenes.h"

namespace zek::app {

namespace {

// The check programs a workflow may run, looked up afresh on every call.
struct CandidateCheck {
  std::string_view ID;
  std::string_view Program;
  std::array<std::string_view, 4> Args;
  size_t ArgCount;
};
constexpr std::array<CandidateCheck, 3> kCandidateChecks{{
    {"go-test", "go", {"test", "./..."}, 2},
    {"node-test", "node", {"--test"}, 1},
    {"python-check", "python", {"-m", "compileall", "-q", "."}, 4},
}};

constexpr std::array<std::string_view, 23> kTextExtensions{
    ".c",   ".h",   ".go",  ".js",  ".kt",  ".md",  ".py",   ".rs",   ".sh",   ".ts",   ".cpp", ".css",
    ".csv", ".ps1", ".sql", ".txt", ".xml", ".yml", ".html", ".java", ".json", ".toml", ".yaml"};

}  // namespace

bool IsTextSource(std::string_view path) {
  size_t i = path.size();
  while (i > 0) {
    char ch = path[i - 1];
    if (ch == '/' || ch == '\\') return false;
    if (ch == '.') break;
    --i;
  }
  if (i == 0) return false;
  const std::string ext = text::AsciiLower(path.substr(i - 1));
  for (std::string_view e : kTextExtensions) {
    if (ext == e) return true;
  }
  return false;
}

Result<WorkbenchCapabilities> CapabilitiesOf(Core& c, const Ctx& ctx, std::string_view task_id) {
  WorkbenchCapabilities caps;
  caps.Video = media::Available(c.Options().FFmpeg, c.Options().FFprobe).Ready();
  auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, task_id));
  ZEK_TRY(WorkbenchOwner(c, ctx, t.ID));
  ZEK_TRY(store::GetProject(c.Store(), ctx, t.ProjectID));
  for (const auto& cand : kCandidateChecks) {
    // Only absolute folders of the search path are searched, so a program
    // planted in the working folder is never found, let alone hashed.
    auto program = platform::LookPath(cand.Program);
    if (!program) continue;
    auto sum = platform::ExecutableHash(*program);
    if (!sum) continue;
    workflow::Check check;
    check.Program = std::move(*program);
    check.Args = json::List<std::string>::Empty();
    for (size_t i = 0; i < cand.ArgCount; ++i) check.Args.emplace_back(cand.Args[i]);
    check.TimeoutSec = kCheckTimeoutSec;
    check.SHA256 = std::move(*sum);
    caps.Checks.emplace(std::string(cand.ID), std::move(check));
  }
  auto mail = mailnet::SMTPAccount(c.DataDir() + "/" + std::string(kMailFolder));
  if (!mail.Err) {
    mail.Config.Password.clear();
    mail.Config.PasswordEnc.clear();
    caps.Mail = std::move(mail.Config);
  }
  return caps;
}

Result<workflow::Scope> PrepareWorkbenchScope(Core& c, const Ctx& ctx, const std::string& root,
                                              const WorkbenchStart& start) {
  workflow::Scope scope;
  scope.MailAccount = start.MailAccount;
  scope.Recipients = start.Recipients;
  scope.MaxCalls = start.MaxCalls != 0 ? start.MaxCalls : kDefaultMaxCalls;
  auto caps = ZEK_TRY(CapabilitiesOf(c, ctx, start.TaskID));
  // Check ids and media paths share one set of names seen.
  std::set<std::string, std::less<>> seen;
  for (const auto& id : start.CheckIDs) {
    auto it = caps.Checks.find(id);
    if (it == caps.Checks.end() || !seen.insert(id).second) return Fail(workflow::ErrInvalid);
    scope.Checks.push_back(it->second);
  }
  if (!scope.Checks.empty() && start.Scene != workflow::kSceneCoding) return Fail(workflow::ErrScope);
  for (const auto& path : start.MediaPaths) {
    if (!seen.insert(path).second) return Fail(workflow::ErrInvalid);
    scope.Media.push_back(ZEK_TRY(media::Snapshot(root, path)));
  }
  if (start.Scene == workflow::kSceneVideo && scope.Media.empty()) return Fail(ReasonError(kP2MediaRequired));
  if (!scope.Media.empty() && (start.Scene != workflow::kSceneVideo || !caps.Video)) {
    return Fail(ReasonError(kP2RendererRequired));
  }
  if (!start.Recipients.empty()) {
    if (!caps.Mail || caps.Mail->From != start.MailAccount ||
        (start.Scene != workflow::kSceneSupport && start.Scene != workflow::kSceneSales)) {
      return Fail(ReasonError(mailnet::kCodeMailConfig));
    }
    scope.MailConfigHash = mailnet::ConfigHash(*caps.Mail);
  }
  ZEK_TRY(workflow::ValidateScope(scope));
  return scope;
}

Result<json::List<provider::Binding>> Phase2Models(Core& c, const Ctx& ctx) {
  auto accounts = ZEK_TRY(store::ListAccounts(c.Store(), ctx));
  auto models = ZEK_TRY(c.Catalog().Models());
  auto pool = json::List<provider::Binding>::Empty();
  for (auto& cand : orchestrator::Candidates(accounts, models)) {
    if (cand.Channel != provider::kChannelAPI) continue;
    provider::Binding b = std::move(cand.Binding);
    b.Speed = std::string(provider::kSpeedStd);
    pool.push_back(std::move(b));
  }
  return pool;
}

}  // namespace zek::app
