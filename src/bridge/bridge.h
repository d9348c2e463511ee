// The page's bridge to the core: one loopback HTTP server that serves the
// embedded page, takes the page's calls and pushes the core's events.
//
// It listens on 127.0.0.1 at the port kept in the data directory's
// `webview` folder (the page's origin, and with it its local storage, stays
// the same from run to run). Access:
//   - a one-time URL (/_zek/open?t=<256-bit ticket>, single use, short
//     life) answers with the per-run secret as an HttpOnly SameSite=Strict
//     cookie and sends the browser on to "/";
//   - every other request needs that cookie and the Host 127.0.0.1:<port>;
//     calls and the event socket also need the Origin of the page;
//     anything else is answered 403 and the connection closed.
// Connections: at most MaxConnections at once (one more is closed as it
// is accepted); a connection must send its first request within AuthLimit.
// Calls: POST /call/<method id> with the arguments as one JSON array; the
// answer is {"result": <JSON>} ({} for a method without result) or
// {"error": "<text>"}. Each connection is served on its own thread; a
// call's context ends only when the bridge closes.
// Events: GET /events upgrades to a WebSocket on which each event arrives
// as one text message {"name": ..., "data": <payload>}. Every connection
// has a bounded queue: Emit waits while a queue is full, so events are
// neither dropped nor reordered; a page that reads nothing for the stall
// limit is disconnected (its page reconnects).
// Nothing of arguments, results or payloads is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace zek::bridge {

// One file of the page.
struct PageFile {
  std::string ContentType;
  std::string_view Bytes;
};

// Runs one call: the method id and the arguments as a JSON array text; gives
// the result's JSON text ("" for a method without result) or the error whose
// text the page receives.
using CallFunc = std::function<Result<std::string>(const Ctx& ctx, uint32_t method, std::string_view args)>;

struct BridgeOptions {
  std::string DataDir;  // the port is kept in DataDir/webview/port
  CallFunc Call;
  std::map<std::string, PageFile, std::less<>> Files;  // by URL path: "/", "/assets/..."
  Duration StallLimit = std::chrono::seconds(10);      // a page reading no event for this long is dropped
  size_t QueueEvents = 1024;                           // per event connection
  size_t QueueBytes = 8u << 20;
  Duration TicketLife = std::chrono::seconds(60);  // of a one-time URL
  size_t MaxCallBytes = 64u << 20;                 // a call's arguments
  size_t MaxConnections = 64;                      // served at once (a page needs a handful)
  Duration AuthLimit = std::chrono::seconds(5);    // from connecting to the end of a request's head
  // When set: a one-time URL is kept in this file (0600), a fresh one as
  // soon as it is used or about to expire (test mode).
  std::string URLFile;
};

// The folder of the web view's own data in a data directory.
std::string WebViewDir(std::string_view data_dir);

class Bridge {
 public:
  // Listen, then Serve.
  static Result<std::unique_ptr<Bridge>> Start(BridgeOptions opts);
  // Binds the kept port (or another one, which is kept) and completes what
  // every request reads (Host, Origin, secret), but answers nothing until
  // Serve: a program attaches what its calls use in between. Connections
  // made meanwhile wait.
  static Result<std::unique_ptr<Bridge>> Listen(BridgeOptions opts);
  // Starts answering requests and, in test mode, keeping the URL file.
  // Once.
  Status Serve();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>".
  std::string Origin() const;
  // A new one-time URL that opens the page with this run's cookie.
  std::string OneTimeURL();

  // Queues one event on every page connection (waiting while a queue is
  // full). payload is JSON ("" stands for null); invalid UTF-8 in it
  // becomes U+FFFD. Safe from any thread.
  void Emit(std::string_view name, std::string_view payload);

  // The number of open event connections.
  size_t EventConnections() const;
  // The most bytes any event connection's queue has held.
  size_t QueuePeak() const;

  // Ends every call's context, closes the event connections, stops
  // renewing the URL file and refuses new requests, without waiting for
  // calls still running (the program ends with them). Idempotent.
  void Stop();
  // Stop, then closes the server and waits for its threads. Idempotent.
  void Close();

  struct State;

 private:
  Bridge() = default;
  std::shared_ptr<State> state_;
};

}  // namespace zek::bridge
