// zekprobe: the console self-check shipped beside zek. With -verify it tests
// this machine and ends with the number of failed checks as its status;
// otherwise it opens the core like zek does (taking the data directory's
// lock) and prints the start-up document, optionally after seeding sample
// data and with a pre-upgrade copy of the database.
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/service.h"
#include "app/startup.h"
#include "base/flag.h"
#include "base/json.h"
#include "base/log.h"
#include "cmd/options.h"
#include "cmd/zekprobe/selfverify.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace zek;
  ::signal(SIGPIPE, SIG_IGN);

  bool seed = platform::Getenv("ZEK_SEED_SAMPLE") == "1";
  bool snapshot = false;
  bool verify = false;
  std::string data_dir = cmd::DefaultDataDir();
  flag::FlagSet flags(argc > 0 ? argv[0] : "zekprobe");
  flags.Bool(&seed, "seed-sample", "库为空时写入样例数据");
  flags.String(&data_dir, "data-dir", "本地数据目录");
  flags.Bool(&snapshot, "snapshot", "顺带生成一份升级前副本（UPD-010）并输出其元数据");
  flags.Bool(&verify, "verify",
             "本机自检：DPAPI 真加密 / 迁移链 / 工作区 / 文件原子保存 / CLI 表，输出 PASS/FAIL 清单；退出码 = FAIL 数");
  flags.ParseCommandLine(argc, argv);

  if (verify) {
    auto checks = probe::SelfVerify(Ctx::Background(), data_dir);
    std::string summary = probe::SummaryJSON(checks);
    summary += '\n';
    std::fputs(summary.c_str(), stdout);
    app::ExitNow(probe::Failed(checks));
  }

  app::CoreOptions core_opts = cmd::CoreOptionsFromEnv();
  std::shared_ptr<app::Core> core = app::OpenCoreOrExit(data_dir, core_opts);
  const Ctx& ctx = Ctx::Background();
  if (seed) app::SeedSampleOrExit(*core, ctx);
  // Members by name, as a printed map.
  std::map<std::string, json::Raw> printout;
  printout["bootstrap"] = app::PrintedBootstrapOrExit(*core, ctx);
  if (snapshot) {
    auto table = app::NewServiceTable(core);
    auto meta = table->Call(ctx, "MaintenanceService", "CreateSnapshot", "[]");
    if (!meta) {
      Log("snapshot: " + meta.error().Text());
      app::ExitNow(1);
    }
    printout["snapshot"] = json::Raw{*meta};
    printout["snapshotPath"] = json::Raw{json::Write(core->SnapshotPath())};
  }
  app::PrintIndented(json::Write(printout));
  if (auto st = core->Close(); !st) Log("close: " + st.error().Text());
  app::ExitNow(0);
}
