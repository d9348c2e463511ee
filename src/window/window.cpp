/*
 * Shows the application's page in a GTK window with a WebKit view, opens separate login windows
 * and file dialogs, and can run one script in a page view for a result. Init records the calling
 * thread as the main one; OpenMainWindow then has to come before Run, which holds that thread in
 * the event loop until the window closes or a signal arrives. OpenLoginWindow, PickDir and
 * PickSave may come from other threads: Impl::OnMain queues their work for the loop and waits. The
 * page's handlers share one ViewHooks for its origin, link and download settings.
 */
#include "window/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "base/cleanup.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"

namespace zek::window {

namespace {

// Frees what GLib and GTK allocated, which has to go back through g_free and not through delete.
template <typename T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree<char>>;

bool IsWebURL(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = text::AsciiLower(uri.substr(0, colon));
  return (scheme == "http" || scheme == "https") && uri.substr(colon).starts_with("://");
}

// Where the page's frames may go: its own origin, blobs it made and blank
// documents.
bool OnPageOrigin(std::string_view uri, std::string_view origin) {
  auto within = [&](std::string_view base) {
    return uri.starts_with(base) && (uri.size() == base.size() || uri[base.size()] == '/');
  };
  return within(origin) || within("blob:" + std::string(origin)) || uri.starts_with("about:");
}

// Whether the machine has a GPU that web views can draw with (a DRM render
// node).
bool HasRenderNode() {
  // The error_code forms do not throw, so a machine without /dev/dri or with an unreadable one
  // ends the loop at once and counts as having no GPU.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The page's web settings: no developer tools, the clipboard writable from
// script, local storage and media on. Without a GPU, no hardware
// acceleration: its compositing would run on a software GL, slower to start
// and to draw than WebKit's own drawing and over a hundred MiB larger.
WebKitSettings* PageSettings() {
  // Looked up once per process, so the views made later get the same answer without reading the
  // folder again.
  static const bool gpu = HasRenderNode();
  // The caller owns the returned settings and gives up its reference once a view holds them.
  WebKitSettings* s = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-access-clipboard", TRUE, "enable-html5-local-storage", TRUE,
      "enable-media", TRUE, "enable-write-console-messages-to-stdout", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, nullptr);
  if (!gpu) webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return s;
}

// Shows a modal dialog and waits in a nested event loop, so it must run on the main thread, and
// other main-thread work can run before it returns. Cancelling gives an empty string, which
// callers take as "nothing chosen" and not as an error.
std::string RunFileDialog(GtkWindow* parent, GtkFileChooserAction action, const std::string& title,
                          const std::string& current_name) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                             save ? "_Save" : "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // Remote places have no local path, and the result is wanted as a file name.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, current_name.c_str());
  }
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  std::string out;
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    // Read before the dialog is destroyed, since the choice is held by the widget.
    GText name(gtk_file_chooser_get_filename(chooser));
    if (name) out = name.get();
  }
  gtk_widget_destroy(d);
  return out;
}

// A file name for a download saved without asking: the last part of what
// the page suggests, never one that leaves the folder.
std::string DownloadName(std::string_view suggested) {
  // "a/b.txt" gives "b.txt". "a/" leaves nothing and "../.." leaves "..", so both become
  // "download".
  auto slash = suggested.find_last_of('/');
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  if (suggested.empty() || suggested == "." || suggested == "..") return "download";
  return std::string(suggested);
}

// What a page view needs of its window while it lives.
struct ViewHooks {
  std::string origin;
  std::function<Status(const std::string&)> open_external;
  // When empty, the user is asked for each download's place.
  std::string download_dir;
  std::function<void(const Result<std::string>&)> download_done;
  GtkWindow* parent = nullptr;          // for the save dialog
  std::set<WebKitDownload*> downloads;  // running, each holding a reference
};

// The parent starts as null because no window exists yet; whoever makes the window fills it in.
ViewHooks HooksOf(const ShellOptions& opts) {
  return ViewHooks{opts.AppOrigin, opts.OpenExternal, opts.DownloadDir, opts.DownloadDone, nullptr};
}

// Decides where a navigation goes. TRUE tells WebKit that the decision has been made, FALSE leaves
// it to WebKit's default.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* hooks = static_cast<ViewHooks*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string uri = raw != nullptr ? raw : "";
      // Only a navigation in the view itself may proceed. A request for a new window is ignored
      // even for the page's own origin, so the page cannot open a second view.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && OnPageOrigin(uri, hooks->origin)) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      // Web links elsewhere go to the system instead. Other schemes, such as "file:", are dropped
      // without a word, and a failed open is just logged, because the page has no use for the
      // error.
      if (IsWebURL(uri) && !OnPageOrigin(uri, hooks->origin) && hooks->open_external) {
        LogDropped(hooks->open_external(uri), "window: open link outside the page");
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Content that WebKit cannot display becomes a download, which comes back through
      // OnDownloadStarted.
      if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Camera, location, notifications and the like are refused without asking; TRUE keeps WebKit's
// default handling from running as well.
gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Sets where a download is written, either in the fixed folder or where the user says. Each way
// out either sets a destination or cancels, so the download does not stay waiting.
gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* hooks = static_cast<ViewHooks*>(data);
  std::string path;
  if (!hooks->download_dir.empty()) {
    path = hooks->download_dir + "/" + DownloadName(suggested != nullptr ? suggested : "");
  } else {
    path = RunFileDialog(hooks->parent, GTK_FILE_CHOOSER_ACTION_SAVE, "", suggested != nullptr ? suggested : "");
  }
  // The user closed the save dialog. Cancelling still leads to "failed" and "finished", so
  // download_done hears of it.
  if (path.empty()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // WebKit wants a URI here, and the conversion needs an absolute path; a relative download folder
  // gives null and cancels the download.
  GText uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);  // the dialog asked
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

// The end of a download: "failed" (cancelled too) comes before "finished".
void OnDownloadFailed(WebKitDownload* download, GError* error, gpointer) {
  // The message is copied onto the download because the GError belongs to the caller.
  // OnDownloadFinished reads it to tell failure from success, and g_free runs when the download
  // goes away.
  g_object_set_data_full(G_OBJECT(download), "zek-error", g_strdup(error != nullptr ? error->message : "failed"),
                         g_free);
}

// Ends the bookkeeping that OnDownloadStarted began and reports the outcome once: the saved path,
// or an error.
void OnDownloadFinished(WebKitDownload* download, gpointer data) {
  auto* hooks = static_cast<ViewHooks*>(data);
  g_signal_handlers_disconnect_by_data(download, data);
  hooks->downloads.erase(download);
  // Drops the reference at the end of the function and not here, as the error text and the
  // destination are still read from the download below.
  Cleanup unref([download] { g_object_unref(download); });
  if (!hooks->download_done) return;
  if (const auto* error = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "zek-error"))) {
    hooks->download_done(Fail(Errorf("download: {}", error)));
    return;
  }
  const char* uri = webkit_download_get_destination(download);
  // Turns the URI set in OnDecideDestination back into the plain path that the receiver expects.
  GText path(uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr);
  if (!path) {
    hooks->download_done(Fail(NewError("download: no destination")));
    return;
  }
  hooks->download_done(std::string(path.get()));
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  if (data == nullptr) {  // login windows save nothing
    webkit_download_cancel(download);
    return;
  }
  auto* hooks = static_cast<ViewHooks*>(data);
  // The set's reference keeps the pointer valid until the download finishes or CancelDownloads
  // runs; each of the two drops it exactly once.
  hooks->downloads.insert(static_cast<WebKitDownload*>(g_object_ref(download)));
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), data);
  g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(OnDownloadFinished), data);
}

// Cancels the downloads still running before their hooks go away.
void CancelDownloads(ViewHooks& hooks) {
  // The set is emptied first, so nothing can change it during the loop. The handlers go before the
  // cancel: otherwise OnDownloadFinished would run, drop the same reference a second time and
  // report to a receiver that may be closing down.
  for (WebKitDownload* d : std::exchange(hooks.downloads, {})) {
    g_signal_handlers_disconnect_by_data(d, &hooks);
    webkit_download_cancel(d);
    g_object_unref(d);
  }
}

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // Brings the page back after its web process crashed or was ended, where the view would
  // otherwise stay blank.
  webkit_web_view_reload(view);
}

// The memory the page's web process is kept within (MiB).
constexpr guint kPageMemoryLimitMB = 768;

// A web view of the page: its own persistent web context over the data
// folder, the page's settings and policies. `hooks` must outlive it.
GtkWidget* NewPageView(const ShellOptions& opts, ViewHooks* hooks) {
  // The cache gets a folder of its own under the data folder, so both move together with
  // WebViewDir.
  const std::string cache = opts.WebViewDir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", opts.WebViewDir.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  // The page's web process lets go of caches once it holds a third of this
  // limit, and of all it can at half of it; it is never killed for it.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  // With 768 MiB, those points lie at about 256 and 384 MiB.
  webkit_memory_pressure_settings_set_memory_limit(memory, kPageMemoryLimitMB);
  // Built with g_object_new because the memory settings can be given only at construction. The
  // context takes its own copy of them and its own reference to the data manager, so both are
  // released right after.
  auto* ctx = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(ctx, "download-started", G_CALLBACK(OnDownloadStarted), hooks);
  WebKitSettings* settings = PageSettings();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
  g_object_unref(settings);
  // Hands this function's reference to the context over to the view, which drops it when it is
  // finalised. The caller has just the view to look after.
  g_object_set_data_full(G_OBJECT(view), "zek-context", ctx, g_object_unref);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), hooks);
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermissionRequest), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), nullptr);
  return view;
}

// A new window asked for by a login page opens in the login window itself.
GtkWidget* OnLoginCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && std::string_view(uri).starts_with("https://")) webkit_web_view_load_uri(view, uri);
  return nullptr;
}

// The value of a script run with webkit_web_view_call_async_javascript_function, as JSON.
Result<std::string> ScriptValue(WebKitWebView* view, GAsyncResult* res) {
  // Takes over both results of the call: the error is freed after its text is copied, and the
  // value after it is turned into JSON.
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, res, &err);
  if (value == nullptr) {
    Error e = Errorf("webview: script: {}", err ? err->message : "failed");
    if (err) g_error_free(err);
    return Fail(std::move(e));
  }
  GText json(jsc_value_to_json(value, 0));
  g_object_unref(value);
  // A result that JSON cannot express, such as undefined, is given as "null", so success still
  // carries valid JSON.
  return json ? std::string(json.get()) : std::string("null");
}

// Runs a script in the view once its first load has finished; `done` gets
// its value.
void RunScriptOnLoad(WebKitWebView* view, std::string script, std::function<void(const Result<std::string>&)> done) {
  struct Run {
    std::string script;
    std::function<void(const Result<std::string>&)> done;
    gulong handler = 0;
  };
  // Lives on the heap because the load and the script both end long after this function has
  // returned; the script's completion callback takes it over and deletes it.
  auto* run = new Run{std::move(script), std::move(done)};
  run->handler =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer p) {
                         auto* r = static_cast<Run*>(p);
                         if (ev != WEBKIT_LOAD_FINISHED) return;
                         // Disconnected before the script starts, so a later load, such as the
                         // reload after a crash, neither runs it again nor touches the freed Run.
                         g_signal_handler_disconnect(v, r->handler);
                         // The text is run as the body of a function, so it has to use "return" to
                         // give a value; a promise it returns is waited for.
                         webkit_web_view_call_async_javascript_function(
                             v, r->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                             [](GObject* obj, GAsyncResult* res, gpointer p2) {
                               std::unique_ptr<Run> r2(static_cast<Run*>(p2));
                               r2->done(ScriptValue(WEBKIT_WEB_VIEW(obj), res));
                             },
                             r);
                       }),
                       run);
}

bool EnsureGtk() {
  // gtk_init_check reports a missing display where gtk_init would end the program. The first
  // answer is kept for the life of the process.
  static const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
  return ok;
}

}  // namespace

Status CheckLoginURL(std::string_view url) {
  if (!url.starts_with("https://")) return Fail(NewError("login window: only https"));
  return Ok();
}

// Writes the time in base 36, lowest digit first and each put in front of the last: 36 gives "0",
// then "1", so "login-10". The do-while lets 0 give "0".
std::string LoginWindowName(int64_t unix_nanos) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Unsigned, so a time before 1970 cannot give a negative index into the digits.
  uint64_t v = static_cast<uint64_t>(unix_nanos);
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return "login-" + out;
}

// ---------------------------------------------------------------- shell

struct MainTask {
  // The work itself. It stays uncalled when the event loop ends before the task's turn, yet Finish
  // is still called.
  std::function<void()> run;
  std::mutex mu;
  // Signals done, which is read and written under mu, so a Finish that comes before the wait is
  // not lost.
  std::condition_variable cv;
  bool done = false;
  void Finish() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
  }
};

// State of a Shell. The widgets and hooks belong to the main thread and have no lock; mu covers
// just stopped and pending, which other threads touch through OnMain.
struct Shell::Impl {
  ShellOptions opts;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  GtkWidget* main_window = nullptr;
  // Signal handlers hold its address, so it must not move while the page view exists.
  ViewHooks hooks;

  std::mutex mu;
  bool stopped = false;
  // Tasks queued but not started. Whoever takes a task out, the idle callback or the end of Run,
  // is the one that finishes it, so a waiter is released once.
  std::set<std::shared_ptr<MainTask>> pending;

  ~Impl() {
    if (loop != nullptr) g_main_loop_unref(loop);
  }

  // Runs fn on the main thread and waits for it; fails once the event loop
  // has ended.
  template <typename R>
  Result<R> OnMain(std::function<Result<R>()> fn) {
    // On the main thread the call is made directly; waiting would block the very loop that should
    // run the task.
    if (std::this_thread::get_id() == main_thread) return fn();
    // Starts as the closing error, which is what the caller gets if the task is dropped before it
    // ran.
    auto result = std::make_shared<Result<R>>(Fail(NewError("window: the program is closing")));
    auto task = std::make_shared<MainTask>();
    task->run = [result, fn = std::move(fn)] { *result = fn(); };
    {
      // The test and the insert share one lock, so the end of Run either finds the task in pending
      // or has already set stopped. With a gap between them, a task could be queued after the
      // sweep and its caller would wait for good.
      std::lock_guard l(mu);
      if (stopped) return *result;
      pending.insert(task);
    }
    struct Box {
      Impl* impl;
      std::shared_ptr<MainTask> task;
    };
    // The default priority puts the task ahead of ordinary idle work, such as redrawing.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* box = static_cast<Box*>(p);
          {
            std::lock_guard l(box->impl->mu);
            // Run has already released the waiter, so the work must not start any more.
            if (box->impl->pending.erase(box->task) == 0) return G_SOURCE_REMOVE;  // abandoned
          }
          // Runs without the lock, because a file dialog can stay open for minutes and its nested
          // loop may start further tasks.
          box->task->run();
          box->task->Finish();
          return G_SOURCE_REMOVE;
        },
        new Box{this, task}, [](gpointer p) { delete static_cast<Box*>(p); });
    std::unique_lock l(task->mu);
    task->cv.wait(l, [&] { return task->done; });
    return *result;
  }
};

// Must be called on the thread that will later call Run, since that thread is recorded here as the
// main one. Without a display it fails before anything is built.
Result<std::unique_ptr<Shell>> Shell::Init(ShellOptions opts) {
  if (!EnsureGtk()) return Fail(NewError("window: cannot open a display"));
  g_set_application_name(opts.AppName.c_str());
  auto s = std::unique_ptr<Shell>(new Shell());
  s->impl_ = std::make_shared<Impl>();
  auto& m = *s->impl_;
  m.opts = std::move(opts);
  m.main_thread = std::this_thread::get_id();
  m.loop = g_main_loop_new(nullptr, FALSE);
  // Reads m.opts, so it has to follow the move above.
  m.hooks = HooksOf(m.opts);
  return s;
}

Shell::~Shell() {
  if (!impl_) return;
  // Downloads go first, while the view and the hooks they point to still exist. Destroying the
  // window then fires its "destroy" handler, which still needs Impl and its loop.
  CancelDownloads(impl_->hooks);
  if (impl_->main_window != nullptr) gtk_widget_destroy(impl_->main_window);
}

std::optional<platform::ScreenSize> Shell::PrimaryScreen() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays, Wayland among them, name no primary monitor; the first one is taken instead.
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  // A size without area counts as unknown, so the caller can fall back to another value.
  if (r.width < 1 || r.height < 1) return std::nullopt;
  return platform::ScreenSize{r.width, r.height};
}

Status Shell::OpenMainWindow(const MainWindowOptions& o) {
  auto& m = *impl_;
  // One Shell has one page view, as the hooks hold a single parent and a single set of downloads.
  if (m.main_window != nullptr) return Fail(NewError("window: the main window is open"));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  m.main_window = win;
  m.hooks.parent = GTK_WINDOW(win);
  gtk_window_set_title(GTK_WINDOW(win), o.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), o.Size.Width, o.Size.Height);
  GdkGeometry geo{};
  geo.min_width = o.MinSize.Width;
  geo.min_height = o.MinSize.Height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  GtkWidget* view = NewPageView(m.opts, &m.hooks);
  gtk_container_add(GTK_CONTAINER(win), view);
  if (o.Maximised) gtk_window_maximize(GTK_WINDOW(win));
  // Closing the window ends Run. Both pointers are cleared, so ~Shell does not destroy the window
  // a second time and later dialogs do not name a dead parent.
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* impl = static_cast<Impl*>(p);
                     impl->main_window = nullptr;
                     impl->hooks.parent = nullptr;
                     g_main_loop_quit(impl->loop);
                   }),
                   &m);
  // Connected before the load starts, so its end cannot be missed.
  if (!o.Script.empty() && o.ScriptDone) RunScriptOnLoad(WEBKIT_WEB_VIEW(view), o.Script, o.ScriptDone);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.URL.c_str());
  gtk_widget_show_all(win);
  return Ok();
}

// Blocks the main thread until the loop is quit, then releases the threads still waiting in
// OnMain.
Status Shell::Run() {
  auto& m = *impl_;
  if (m.main_window == nullptr) return Fail(NewError("window: no main window"));
  // SIGTERM and SIGINT end the program as closing the window does.
  auto quit = +[](gpointer p) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(p));
    // Keeps the source in place, so a second signal is handled as well and the g_source_remove
    // calls below still find it.
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, quit, m.loop);
  const guint intr = g_unix_signal_add(SIGINT, quit, m.loop);
  g_main_loop_run(m.loop);
  g_source_remove(term);
  g_source_remove(intr);
  std::set<std::shared_ptr<MainTask>> left;
  {
    // Closes the door and takes the remaining tasks in one step. From here on OnMain fails at
    // once, and idle callbacks that still fire find their task gone.
    std::lock_guard l(m.mu);
    m.stopped = true;
    left.swap(m.pending);
  }
  // Wakes each waiter without running its work, so it returns "the program is closing".
  for (const auto& t : left) t->Finish();
  return Ok();
}

Status Shell::OpenLoginWindow(const std::string& title, const std::string& url) {
  // Checked on the caller's thread, so a bad URL fails without waiting for the event loop.
  ZEK_TRY(CheckLoginURL(url));
  auto r = impl_->OnMain<std::monostate>([title, url]() -> Result<std::monostate> {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(win, LoginWindowName(Time::Now().UnixNano()).c_str());
    gtk_window_set_title(GTK_WINDOW(win), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), 1000, 780);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    // Keeps cookies and storage in memory and apart from the page's own; they are gone with the
    // window.
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    // The null data is what makes OnDownloadStarted cancel downloads here.
    g_signal_connect(ctx, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
    WebKitSettings* settings = PageSettings();
    // PageSettings allows script access to the clipboard for the application's page; a login page
    // does not get it.
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_set_data_full(G_OBJECT(view), "zek-context", ctx, g_object_unref);
    g_signal_connect(view, "permission-request", G_CALLBACK(OnPermissionRequest), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(OnLoginCreate), nullptr);
    gtk_container_add(GTK_CONTAINER(win), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(win);
    // There is nothing to return, but OnMain needs a value type.
    return std::monostate{};
  });
  if (!r) return Fail(r.error());
  return Ok();
}

// Waits until the user has answered; an empty path means the dialog was cancelled.
Result<std::string> Shell::PickDir(const std::string& title) {
  auto* impl = impl_.get();
  return impl_->OnMain<std::string>([impl, title]() -> Result<std::string> {
    // Read inside the task, as the window can close between the call and its turn, and the pointer
    // changes on the main thread.
    GtkWindow* parent = impl->main_window ? GTK_WINDOW(impl->main_window) : nullptr;
    return RunFileDialog(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "");
  });
}

// Asks for a file to save to, with default_name filled in. It only returns the path; writing the
// file is left to the caller.
Result<std::string> Shell::PickSave(const std::string& default_name) {
  auto* impl = impl_.get();
  return impl_->OnMain<std::string>([impl, default_name]() -> Result<std::string> {
    GtkWindow* parent = impl->main_window ? GTK_WINDOW(impl->main_window) : nullptr;
    return RunFileDialog(parent, GTK_FILE_CHOOSER_ACTION_SAVE, "", default_name);
  });
}

// ---------------------------------------------------------------- eval

Result<std::string> EvalInPageView(const ShellOptions& opts, const std::string& url, const std::string& script,
                                   Duration timeout, std::function<bool()> until) {
  // Loads the page in a window of its own and runs a private event loop on the calling thread. The
  // loop ends on the first of three events: the script's value, a failed load or the time-out.
  if (!EnsureGtk()) return Fail(NewError("window: cannot open a display"));
  struct Run {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool timed_out = false;
    // Preset to the time-out error, so the timer has nothing to do but end the loop.
    Result<std::string> result = Fail(NewError("webview: time-out"));
    ~Run() { g_main_loop_unref(loop); }
  } run;
  ViewHooks hooks = HooksOf(opts);
  // A window of its own, not an offscreen one: WebKit holds back the media
  // of a view that is in no window on screen (a <video> never loads).
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Keeps the window from taking the keyboard focus from what the user is doing.
  gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  hooks.parent = GTK_WINDOW(win);
  GtkWidget* view = NewPageView(opts, &hooks);
  gtk_container_add(GTK_CONTAINER(win), view);
  RunScriptOnLoad(WEBKIT_WEB_VIEW(view), script, [&run](const Result<std::string>& value) {
    run.result = value;
    g_main_loop_quit(run.loop);
  });
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer p) -> gboolean {
                     auto* r = static_cast<Run*>(p);
                     r->result = Fail(Errorf("webview: load {}: {}", uri ? uri : "", err ? err->message : ""));
                     g_main_loop_quit(r->loop);
                     // Lets WebKit go on with its own handling of the failure; the result is
                     // already set.
                     return FALSE;
                   }),
                   &run);
  // One timer covers both phases, the script and the wait for until, so together they stay within
  // timeout.
  const guint timer = g_timeout_add(
      static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()),
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Run*>(p);
        r->timed_out = true;
        g_main_loop_quit(r->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(win);
  g_main_loop_run(run.loop);
  // After a good script, the view is kept alive until the condition holds, for instance while a
  // download runs. The condition is tested again after each event, and the timer is an event too,
  // so the wait ends even on a quiet page.
  if (until && run.result) {
    while (!run.timed_out && !until()) g_main_context_iteration(nullptr, TRUE);
    // The script's value is given up here: a condition not met in time makes the whole call fail.
    if (run.timed_out) run.result = Fail(NewError("webview: time-out"));
  }
  // A timer that fired has removed itself, and removing it again would make GLib complain.
  if (!run.timed_out) g_source_remove(timer);
  CancelDownloads(hooks);
  // The window goes while hooks and run are still in scope. The events its end leaves behind are
  // then worked off here, because their handlers may point to these locals.
  gtk_widget_destroy(win);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return run.result;
}

}  // namespace zek::window
