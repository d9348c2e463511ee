// The desktop shell: a GTK 3 main window whose WebKitGTK view shows the
// page from the bridge, login windows, and the folder and save dialogs.
//
// GTK runs on the thread that called Shell::Init (the main thread) and
// nowhere else: the operations that other threads call (login windows,
// dialogs) are handed to that thread and waited for.
//
// The page's web view keeps its data (local storage) in a folder of the data
// directory, keeps its main frame on the page's origin (other http and
// https links and every new window go to the system browser), saves
// downloads where the user picks in a save dialog, lets the page write the
// clipboard, and has no developer tools. Login windows show https pages in
// an ephemeral web context of their own, without the page's cookie.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "platform/workarea.h"

namespace zek::window {

struct ShellOptions {
  std::string AppName;     // "ZEK Desktop"
  std::string WebViewDir;  // the web view's data folder
  std::string AppOrigin;   // "http://127.0.0.1:<port>"
  // Opens a URL in the system browser (links leaving the page).
  std::function<Status(const std::string& url)> OpenExternal;
  // Test mode: the page's downloads are saved in this folder under the
  // names the page suggests, without the save dialog.
  std::string DownloadDir;
  // Told of the end of each download of the page: the path it was saved
  // at, or why it was not (cancelled in the dialog, failed).
  std::function<void(const Result<std::string>& saved)> DownloadDone;
};

struct MainWindowOptions {
  std::string Title;
  std::string URL;  // first shown (the one-time URL)
  platform::ScreenSize Size;
  platform::ScreenSize MinSize;
  bool Maximised = true;
  // Test mode: a script run in the page once it has first loaded (the body
  // of an async function, "return await ..."), and what receives its value
  // as JSON, or why it failed (on the main thread).
  std::string Script;
  std::function<void(const Result<std::string>& value)> ScriptDone;
};

class Shell {
 public:
  // Initialises GTK on this thread; fails when no display can be opened.
  static Result<std::unique_ptr<Shell>> Init(ShellOptions opts);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The primary screen's work area as the toolkit sees it (nullopt when it
  // knows none). Main thread.
  std::optional<platform::ScreenSize> PrimaryScreen() const;

  // Opens the main window. Main thread, once.
  Status OpenMainWindow(const MainWindowOptions& opts);

  // Runs the event loop until the main window closes (open login windows
  // do not keep it running) or the process gets SIGTERM or SIGINT. Main
  // thread.
  Status Run();

  // From any thread. Fails with "login window: only https" for a URL that
  // does not begin with "https://".
  Status OpenLoginWindow(const std::string& title, const std::string& url);
  // The folder chosen in a folder dialog ("" when cancelled). Any thread;
  // waits for the dialog.
  Result<std::string> PickDir(const std::string& title);
  // The path chosen in a save dialog offering default_name ("" when
  // cancelled). Any thread; waits for the dialog.
  Result<std::string> PickSave(const std::string& default_name);

  struct Impl;

 private:
  Shell() = default;
  std::shared_ptr<Impl> impl_;
};

// Login windows show only https pages: fails with "login window: only
// https" unless the URL begins with "https://" exactly.
Status CheckLoginURL(std::string_view url);

// The name of a login window: "login-" and the Unix time in nanoseconds in
// base 36.
std::string LoginWindowName(int64_t unix_nanos);

// Runs a script in a web view set up like the main window's (same data
// folder, settings and policies) after it loaded `url`, and returns the
// script's value as JSON. The script is the body of an async function
// ("return await ..."). With `until`, the view lives on after the script
// until it holds (checked as the view handles its events: links it sent to
// the system browser, ...). Needs a display; runs its own event loop, so
// call it only where no Shell runs.
Result<std::string> EvalInPageView(const ShellOptions& opts, const std::string& url, const std::string& script,
                                   Duration timeout, std::function<bool()> until = nullptr);

}  // namespace zek::window
