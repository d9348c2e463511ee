// A real sign-in browser: Chromium on a virtual display loads a page of an
// allowed host through its lease's proxy and the secure-network gateway.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mailnet/manager.h"
#include "mailnet/testutil_test.h"

namespace zek::mailnet {
namespace {

using namespace std::chrono_literals;

const std::string kChromium = "/usr/lib/chromium/chromium";

bool Executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

// A virtual display for the test: Xvfb picks a free display and tells it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    auto [ctx, cancel] = WithCancel(Ctx());
    cancel_ = std::move(cancel);
    auto p = platform::Process::Start(
        {.Program = "Xvfb",
         .Args = {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}});
    if (!p) return;
    proc_ = std::move(*p);
    thread_ = std::thread([this, ctx] {
      proc_->Wait(ctx, {.OnStdout = [&](std::string_view s) {
                    std::lock_guard lk(mu_);
                    out_ += s;
                    if (out_.find('\n') != std::string::npos) ready_.Notify();
                  }});
      ready_.Notify();
    });
  }
  ~VirtualDisplay() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // ":N", or "" when the display did not come up.
  std::string Name() {
    if (!proc_ || !ready_.WaitFor(30s)) return "";
    std::lock_guard lk(mu_);
    auto nl = out_.find('\n');
    return nl == std::string::npos ? "" : ":" + out_.substr(0, nl);
  }

 private:
  CancelFunc cancel_;
  std::unique_ptr<platform::Process> proc_;
  std::thread thread_;
  std::mutex mu_;
  std::string out_;
  zek::testing::Notification ready_;
};

// Kills the processes whose command line names the folder (the browsers
// this test started with a profile in it).
void KillBrowsersOf(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = zek::testing::ReadFile(e.path() / "cmdline");
    if (cmd.find(folder) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
}

class BrowserTest : public testutil::ManagerFixture {};

TEST_F(BrowserTest, ChromiumLoadsAnAllowedPageThroughTheGateway) {
  if (!Executable(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  if (!Executable("/usr/bin/Xvfb") || !Executable("/usr/bin/certutil")) GTEST_SKIP() << "Xvfb or certutil is missing";
  VirtualDisplay display;
  std::string name = display.Name();
  ASSERT_FALSE(name.empty()) << "Xvfb did not start";

  // The test root, trusted in the NSS database of a home of the test's own.
  std::string home = tmp_ / "home";
  std::string nss = home + "/.pki/nssdb";
  ASSERT_TRUE(platform::MakeDirs(nss, 0700));
  zek::testing::WriteFile(tmp_ / "root.pem", gw_->RootPem());
  for (std::vector<std::string> args : {std::vector<std::string>{"-d", "sql:" + nss, "-N", "--empty-password"},
                                        std::vector<std::string>{"-d", "sql:" + nss, "-A", "-t", "C,,", "-n",
                                                                 "zek test root", "-i", tmp_ / "root.pem"}}) {
    auto st = platform::Run(Ctx(), {.Program = "/usr/bin/certutil", .Args = args});
    ASSERT_TRUE(st && !st->Err) << (st ? st->Err.Text() : st.error().Text());
  }
  env_.Set("HOME", home);
  env_.Set("DISPLAY", name);

  gw_->MapTarget("accounts.google.com:443", site_->Addr());
  auto m = Connected({.browsers = {kChromium}});
  ASSERT_TRUE(m->Leases()->Launch("gmail", "gmail", "https://accounts.google.com/signin/zek-test"));
  bool loaded = site_->WaitFor("GET /signin/zek-test", 1, 120s);
  m->Leases()->End("gmail");
  KillBrowsersOf(dir_);
  ASSERT_TRUE(loaded) << "the page never arrived";
  bool through_gateway = false;
  for (const auto& r : gw_->Log()) through_gateway |= r.method == "CONNECT" && r.path == "accounts.google.com:443";
  EXPECT_TRUE(through_gateway);
}

}  // namespace
}  // namespace zek::mailnet
