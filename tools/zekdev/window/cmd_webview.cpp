// zekdev-window webview: a script run in a web view set up like zek's window (the same
// data folder, settings and policies), after it opened the page through
// the one-time URL kept in F by zek in test mode. Needs a display.
//
//   zekdev-window webview --url-file F [--data-dir D] [--timeout 30s] [--wait-external N]
//                         [--download-dir DIR [--wait-downloads N]] --eval 'return await ...'
// prints {"result": <the script's value as JSON>} or {"error":"..."}. What the
// view would open in the system browser is printed instead ({"external":
// URL}); with --wait-external the view lives on until N such URLs came.
// Downloads are saved in DIR under their suggested names, each printed when
// it ends ({"download": path} or {"downloadError": "..."}); with
// --wait-downloads the view lives on until N of them ended.
#include <cstdlib>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "cmd/options.h"
#include "platform/files.h"
#include "window/window.h"
#include "zekdev.h"

namespace {

using namespace zek;

ZEKDEV_COMMAND("webview",
               "--url-file F [--data-dir D] [--timeout 30s] [--wait-external N] [--download-dir DIR "
               "[--wait-downloads N]] --eval JS",
               [](zekdev::Args& a) {
                 auto url = platform::ReadFile(a.Require("url-file"));
                 if (!url) return zekdev::PrintError(url.error().Text());
                 const std::string target(text::TrimSpace(*url));
                 const std::string script = a.Require("eval");
                 auto timeout_or = a.GetDuration("timeout", std::chrono::seconds(30));
                 if (!timeout_or) return zekdev::Fail(timeout_or.error().Text());
                 const Duration timeout = *timeout_or;
                 // The page's origin is where the one-time URL points.
                 const auto path =
                     target.find('/', target.find("://") == std::string::npos ? 0 : target.find("://") + 3);
                 window::ShellOptions so;
                 so.AppName = "ZEK Desktop";
                 so.WebViewDir = bridge::WebViewDir(a.Get("data-dir", cmd::DefaultDataDir()));
                 so.AppOrigin = target.substr(0, path);
                 int external = 0;
                 so.OpenExternal = [&external](const std::string& u) -> Status {
                   ++external;
                   zekdev::PrintLine("{\"external\":" + json::Write(u) + "}");
                   return Ok();
                 };
                 int downloads = 0;
                 so.DownloadDir = a.Get("download-dir", "");
                 so.DownloadDone = [&downloads](const Result<std::string>& saved) {
                   ++downloads;
                   if (saved) {
                     zekdev::PrintLine("{\"download\":" + json::Write(*saved) + "}");
                   } else {
                     zekdev::PrintLine("{\"downloadError\":" + json::Write(saved.error().Text()) + "}");
                   }
                 };
                 const int wait_external = std::atoi(a.Get("wait-external", "0").c_str());
                 const int wait_downloads = std::atoi(a.Get("wait-downloads", "0").c_str());
                 if (wait_downloads > 0 && so.DownloadDir.empty()) {
                   return zekdev::Fail("--wait-downloads needs --download-dir");
                 }
                 std::function<bool()> until;
                 if (wait_external > 0 || wait_downloads > 0) {
                   until = [&] { return external >= wait_external && downloads >= wait_downloads; };
                 }
                 auto r = window::EvalInPageView(so, target, script, timeout, until);
                 if (!r) return zekdev::PrintError(r.error().Text());
                 zekdev::PrintLine("{\"result\":" + *r + "}");
                 return 0;
               });

}  // namespace
