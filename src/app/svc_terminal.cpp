// TerminalService: interactive shells on pseudo terminals in a project's
// folders. Each session has two background threads: the output pump, which
// sends what the terminal prints to the page as "term:out" (whole UTF-8
// characters; a character cut by a read is carried over to the next), and
// the exit reaper, which waits for the shell. A session ends once, by the
// shell's exit or a Close: it leaves the table, its process tree is killed,
// "term.close" is audited and exactly one "term:end" is emitted, after all
// of its output.
//
// A flood of output goes out in few large events: each takes what one read
// gives and whatever more the terminal holds already. Once the page
// acknowledges what it has drawn (Ack), no more than a window of output is
// on its way to it at any time: the shell waits, as it would on a terminal
// that does not scroll faster, so that Ctrl+C is answered at once instead of
// after megabytes queued in the event queue, the bridge and the socket. A
// page that acknowledges nothing for a while (reloaded, closed) no longer
// holds the shell back.
//
// The table of sessions belongs to the process: a page reload and the
// core's Close leave the sessions running.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/service.h"
#include "app/terminal.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/pty.h"
#include "redact/redact.h"
#include "store/projects.h"
#include "store/store.h"

namespace zek::app {

namespace {

// How long the pump waits for an acknowledgement before it stops waiting
// for that page.
inline constexpr auto kAckWait = std::chrono::seconds(2);
// An audited command line keeps at most this many bytes.
inline constexpr size_t kCommandMax = 4000;
// After the shell has exited, how long its last output may take to reach
// the end of the terminal before the session is finished anyway (programs
// left running in the background can hold the terminal open).
inline constexpr auto kDrainGrace = std::chrono::seconds(2);

inline constexpr int kDefaultCols = 100, kDefaultRows = 30;
inline constexpr int kMaxCols = 500, kMaxRows = 200;

// One live terminal.
struct Live {
  std::unique_ptr<platform::PtySession> Sess;
  std::chrono::steady_clock::time_point Start;
  std::once_flag Once;  // the finish

  std::mutex MetaMu;
  TermSession Meta;

  // The pump's context, cancelled at the finish, and its end.
  Ctx PumpCtx;
  CancelFunc CancelPump;
  std::mutex PumpMu;
  std::condition_variable PumpCv;
  bool PumpDone = false;

  // Flow control with the page: set by its first acknowledgement, dropped
  // when it keeps the pump waiting for kAckWait.
  std::mutex FlowMu;
  std::condition_variable FlowCv;
  bool Paced = false;
  int64_t Unacked = 0;
  std::chrono::steady_clock::time_point LastAck;

  TermSession Record() {
    std::lock_guard l(MetaMu);
    return Meta;
  }
  void Sent(int64_t n) {
    std::lock_guard l(FlowMu);
    if (Paced) Unacked += n;
  }
  void Acked(int64_t n) {
    {
      std::lock_guard l(FlowMu);
      Paced = true;
      Unacked = std::max<int64_t>(0, Unacked - n);
      LastAck = std::chrono::steady_clock::now();
    }
    FlowCv.notify_all();
  }
  // Returns once the window has room, the page stopped acknowledging, or
  // ctx ends.
  void AwaitWindow(const Ctx& ctx) {
    auto reg = ctx.OnDone([this] {
      { std::lock_guard l(FlowMu); }
      FlowCv.notify_all();
    });
    std::unique_lock l(FlowMu);
    const auto since = std::chrono::steady_clock::now();
    while (Paced && Unacked > kTermWindow && !ctx.Done()) {
      auto deadline = std::max(since, LastAck) + kAckWait;
      if (FlowCv.wait_until(l, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= std::max(since, LastAck) + kAckWait) {
        Paced = false;
        Unacked = 0;
      }
    }
  }
  // Waits for the pump's end, at most `limit` (none: without limit).
  void AwaitPump(std::optional<std::chrono::steady_clock::duration> limit) {
    std::unique_lock l(PumpMu);
    if (limit) {
      PumpCv.wait_for(l, *limit, [&] { return PumpDone; });
    } else {
      PumpCv.wait(l, [&] { return PumpDone; });
    }
  }
};

// The process-wide session table. Slots are reserved before a shell starts,
// so concurrent opens never pass the limit.
class Table {
 public:
  bool Reserve() {
    std::lock_guard l(mu_);
    if (static_cast<int>(live_.size()) + reserved_ >= kMaxTerminals) return false;
    ++reserved_;
    return true;
  }
  void Release() {
    std::lock_guard l(mu_);
    --reserved_;
  }
  // Enters the session into its reserved slot under a fresh id: "ts-" and
  // the time to the microsecond, advanced past any id in use.
  std::string Enter(const std::shared_ptr<Live>& live, Time now) {
    std::lock_guard l(mu_);
    --reserved_;
    std::string id;
    for (;; now = now.Add(std::chrono::microseconds(1))) {
      id = "ts-" + now.Format("%Y%m%d%H%M%S") + fmt::format("{:06d}", now.Nanosecond() / 1000);
      if (!live_.contains(id)) break;
    }
    live_[id] = live;
    return id;
  }
  std::shared_ptr<Live> Find(const std::string& id) {
    std::lock_guard l(mu_);
    auto it = live_.find(id);
    return it == live_.end() ? nullptr : it->second;
  }
  void Remove(const std::string& id) {
    std::lock_guard l(mu_);
    live_.erase(id);
  }
  std::vector<std::shared_ptr<Live>> All() {
    std::lock_guard l(mu_);
    std::vector<std::shared_ptr<Live>> out;
    for (const auto& [id, live] : live_) out.push_back(live);
    return out;
  }
  int Count() {
    std::lock_guard l(mu_);
    return static_cast<int>(live_.size());
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Live>> live_;
  int reserved_ = 0;
};

// Never destroyed: sessions may still end while the process exits.
Table& Terminals() {
  static auto* table = new Table;
  return *table;
}

Error NoSession() { return CodeError(kNotFound, "no such terminal session"); }

Result<std::shared_ptr<Live>> Find(const std::string& id) {
  auto live = Terminals().Find(id);
  if (!live) return Fail(NoSession());
  return live;
}

// The number of bytes at the end of s that begin a UTF-8 character without
// completing it.
size_t CutCharacter(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = b >= 0xF0 && b <= 0xF7 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back && b >= 0xC0 && b <= 0xF7 ? back : 0;
  }
  return 0;
}

// The length of a valid UTF-8 text in UTF-16 code units, as the page's
// strings count it.
int64_t PageLength(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++n;  // a character begins
    if (b >= 0xF0) ++n;           // outside the basic plane: two units
  }
  return n;
}

void Pump(std::shared_ptr<Core> core, std::shared_ptr<Live> live, std::string id) {
  std::vector<char> buf(kTermBatch);
  std::string pending;  // a character cut by the last read
  std::string data;
  auto emit = [&](std::string_view bytes) {
    TermOut out{id, text::ToValidUTF8(bytes)};
    live->Sent(PageLength(out.Data));
    core->EmitJSON("term:out", out);
  };
  for (;;) {
    // A flood of output slows the shell down instead of being dropped. It
    // fails only once the pump or the event queue has ended: nothing is
    // shown any more, and the loop ends with the session.
    (void)core->WaitEventRoom(live->PumpCtx);
    live->AwaitWindow(live->PumpCtx);
    auto n = live->Sess->Read(std::span<char>(buf));
    if (!n) break;
    size_t got = *n;
    while (got < buf.size()) {
      auto more = live->Sess->ReadNow(std::span<char>(buf).subspan(got));
      if (!more || *more == 0) break;
      got += *more;
    }
    data.assign(pending);
    data.append(buf.data(), got);
    size_t cut = CutCharacter(data);
    pending.assign(data, data.size() - cut, cut);
    data.resize(data.size() - cut);
    if (!data.empty()) emit(data);
  }
  if (!pending.empty()) emit(pending);
  {
    std::lock_guard l(live->PumpMu);
    live->PumpDone = true;
  }
  live->PumpCv.notify_all();
}

// Ends the session once: out of the table, closed with its process tree,
// its output pumped to the end, audited, announced.
void Finish(Core& core, Live& live, int64_t code, const Error& err) {
  std::call_once(live.Once, [&] {
    TermSession meta = live.Record();
    Terminals().Remove(meta.ID);
    live.Sess->Close();
    live.CancelPump();
    live.AwaitPump(std::nullopt);
    TermEnd end;
    end.ID = meta.ID;
    end.ExitCode = code;
    end.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - live.Start).count();
    if (err && !Is(err, platform::kErrPtyEOF)) end.Error = err.Text();
    LogDropped(core.Store().Audit(Ctx::Background(), "term.close", meta.ID, "exit=" + std::to_string(code)),
               "terminal: audit term.close");
    core.EmitJSON("term:end", end);
  });
}

void Reap(std::shared_ptr<Core> core, std::shared_ptr<Live> live) {
  platform::PtyExit ex = live->Sess->Wait();
  // What the shell printed last reaches the page before its end.
  live->AwaitPump(kDrainGrace);
  Finish(*core, *live, ex.Code, ex.Err);
}

// The folder a terminal runs in, with its id.
Result<std::pair<std::string, std::string>> ResolveCwd(Core& c, const Ctx& ctx, const std::string& project_id,
                                                       const std::string& dir_id) {
  if (!dir_id.empty()) return std::pair{ZEK_TRY(root(c, ctx, project_id, dir_id)), dir_id};
  auto dirs = store::ListProjectDirs(c.Store(), ctx, project_id);
  if (!dirs || dirs->empty()) {
    return Fail(CodeError(kProjectNoRoot, "this project has no directory to run in"));
  }
  return std::pair{dirs->front().Path, dirs->front().ID};
}

Result<TermSession> Open(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id, int64_t cols,
                         int64_t rows) {
  Table& table = Terminals();
  if (!table.Reserve()) return Fail(CodeError(kInvalidArgument, "too many terminal sessions"));
  bool entered = false;
  struct Unreserve {
    Table& t;
    bool& entered;
    ~Unreserve() {
      if (!entered) t.Release();
    }
  } unreserve{table, entered};

  auto [cwd, dir] = ZEK_TRY(ResolveCwd(c, ctx, project_id, dir_id));
  if (cols < 1 || cols > kMaxCols) cols = kDefaultCols;
  if (rows < 1 || rows > kMaxRows) rows = kDefaultRows;
  std::string shell = platform::TerminalShell();
  auto sess = platform::OpenPTY(shell, cwd, static_cast<int>(cols), static_cast<int>(rows));
  if (!sess) return Fail(CodeError(kUnsupportedOnThisOS, "open pty: " + sess.error().Text()));

  auto live = std::make_shared<Live>();
  live->Sess = std::move(*sess);
  live->Start = std::chrono::steady_clock::now();
  std::tie(live->PumpCtx, live->CancelPump) = WithCancel(Ctx::Background());
  Time now = c.Now();
  std::string id;
  {
    // The record is complete before anyone can find the session.
    std::lock_guard l(live->MetaMu);
    live->Meta = TermSession{"", project_id, dir, cwd, shell, cols, rows, "unrestricted", now.FormatRFC3339()};
    id = table.Enter(live, now);
    live->Meta.ID = id;
  }
  entered = true;
  LogDropped(c.Store().Audit(ctx, "term.open", id, cwd), "terminal: audit term.open");
  auto core = c.shared_from_this();
  std::thread(Pump, core, live, id).detach();
  std::thread(Reap, core, live).detach();
  TermSession meta = live->Record();
  c.EmitJSON("term:open", meta);
  return meta;
}

Status Write(Core&, const Ctx&, std::string id, std::string data) {
  auto live = ZEK_TRY(Find(id));
  if (auto st = live->Sess->Write(data); !st) return Fail(CodeError(kInvalidArgument, st.error().Text()));
  return Ok();
}

// The page has taken `chars` characters of the terminal's output in.
Status Ack(Core&, const Ctx&, std::string id, int64_t chars) {
  auto live = ZEK_TRY(Find(id));
  if (chars < 0) return Fail(CodeError(kInvalidArgument, "bad acknowledgement"));
  live->Acked(chars);
  return Ok();
}

Status Resize(Core&, const Ctx&, std::string id, int64_t cols, int64_t rows) {
  auto live = ZEK_TRY(Find(id));
  if (cols < 1 || cols > kMaxCols || rows < 1 || rows > kMaxRows) {
    return Fail(CodeError(kInvalidArgument, "bad terminal size"));
  }
  if (auto st = live->Sess->Resize(static_cast<int>(cols), static_cast<int>(rows)); !st) {
    return Fail(CodeError(kInvalidArgument, st.error().Text()));
  }
  std::lock_guard l(live->MetaMu);
  live->Meta.Cols = cols;
  live->Meta.Rows = rows;
  return Ok();
}

Status Close(Core& c, const Ctx&, std::string id) {
  auto live = ZEK_TRY(Find(id));
  live->Sess->Close();
  Finish(c, *live, -1, {});
  return Ok();
}

Status Command(Core& c, const Ctx& ctx, std::string id, std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (text::IsBlank(line)) return Ok();
  ZEK_TRY(Find(id));
  // Typed lines carry keys and passwords: only their masked form is kept.
  std::string masked = redact::Text(line).Text;
  LogDropped(c.Store().Audit(ctx, "term.cmd", id, text::CutBytes(masked, kCommandMax)), "terminal: audit term.cmd");
  return Ok();
}

json::List<TermSession> Sessions(Core&, const Ctx&) {
  auto out = json::List<TermSession>::Empty();
  for (const auto& live : Terminals().All()) out.push_back(live->Record());
  return out;
}

void CloseProject(Core& c, const Ctx& ctx, std::string project_id) {
  for (const auto& live : Terminals().All()) {
    TermSession meta = live->Record();
    if (meta.ProjectID == project_id) LogDropped(Close(c, ctx, meta.ID), "terminal: close with its project");
  }
}

}  // namespace

TermInfo terminalInfo() {
  TermInfo info;
  info.Shell = platform::TerminalShell();
  std::string name = info.Shell.substr(info.Shell.rfind('/') + 1);
  info.ModeNote = "不受限执行：终端里能跑任何命令，和你自己开一个 " + name + " 没有区别。ZEK 不做拦截，也没有沙箱。";
  info.Sessions = Terminals().Count();
  return info;
}

void RegisterTerminalService(ServiceBuilder& s) {
  s.Method("Info", [](Core&, const Ctx&) { return terminalInfo(); });
  s.Method("Open", Open);
  s.Method("Write", Write);
  s.Method("Ack", Ack);
  s.Method("Resize", Resize);
  s.Method("Interrupt", [](Core& c, const Ctx& ctx, std::string id) { return Write(c, ctx, std::move(id), "\x03"); });
  s.Method("Close", Close);
  s.Method("Command", Command);
  s.Method("Sessions", Sessions);
  s.Method("CloseProject", CloseProject);
}

}  // namespace zek::app
