/*
 * Runs a fixed sequence of machine checks and turns the outcomes into JSON and a failure count.
 * SelfVerify appends one Check per step, so a failing step becomes a row in the list and later
 * steps still run; failing to make the temporary folder is the exception and ends the run. The
 * steps that write files share that folder under different names, zek.db and note.md. Failed and
 * SummaryJSON then work from the finished list alone, by comparing each Result with the three
 * constants.
 */
#include "cmd/zekprobe/selfverify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/cli.h"
#include "engine/clipath.h"
#include "engine/clitable.h"
#include "localfs/localfs.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "secret/secret.h"
#include "store/store.h"
#include "window/sizing.h"

namespace zek::probe {

namespace {

namespace fs = std::filesystem;

// Failed and SummaryJSON match these by value, so a Result with other text would be listed but
// enter no count.
constexpr std::string_view kPass = "PASS";
constexpr std::string_view kFail = "FAIL";
constexpr std::string_view kUnverified = "UNVERIFIED";

// The start of the round-trip value: shaped like a vendor API key.
constexpr std::string_view kKeyPrefix = "sk-zekprobe-";

// One of checks 2a to 2e: the per-user data protection.
Check SecretRoundTrip() {
  // The nanosecond clock gives each run its own value, which the search below can look for in the
  // sealed text.
  const std::string value = std::string(kKeyPrefix) + std::to_string(Time::Now().UnixNano());
  auto sealed = secret::Protect(value);
  if (!sealed) return {"secret.roundtrip", std::string(kFail), sealed.error().Text()};
  if (sealed->find(value) != std::string::npos) {
    return {"secret.roundtrip", std::string(kFail), "ciphertext contains plaintext"};
  }
  auto opened = secret::Unprotect(*sealed);
  // The comparison runs only when Unprotect succeeded; on an error match is false and opened is
  // not read.
  const bool match = opened && *opened == value;
  if (!opened || !match) {
    return {"secret.roundtrip", std::string(kFail),
            fmt::format("unprotect err={} match={}", opened ? "<nil>" : opened.error().Text(), match)};
  }
  // The hint has to be the last four characters. The prefix alone has 12, so size() - 4 cannot
  // wrap. A good hint adds no row of its own: "secret.hint" appears only when it is wrong.
  const std::string hint = secret::Hint(value);
  if (hint != value.substr(value.size() - 4)) return {"secret.hint", std::string(kFail), hint};
  return {"secret.roundtrip", std::string(kPass),
          "protect → unprotect ok; ciphertext prefix " + sealed->substr(0, std::min<size_t>(8, sealed->size()))};
}

// The schema version of a database (0 when unreadable); the database is
// closed afterwards.
int64_t VersionAndClose(const Ctx& ctx, store::Store& db) {
  // The version is read before the close, and a failed close does not change the number returned.
  auto v = db.SchemaVersion(ctx);
  LogDropped(db.Close(), "self-verify: close database");
  return v ? *v : 0;
}

// Opens a path where no file exists yet, so the store has to create the database and bring it to
// the newest schema. With a latest version of 12 the detail would read "schema 12 (0001…0012)".
Check FreshDatabase(const Ctx& ctx, const std::string& dir) {
  auto db = store::Store::Open(dir + "/zek.db");
  if (!db) return {"store.migrate", std::string(kFail), db.error().Text()};
  const int64_t got = VersionAndClose(ctx, **db);
  const int64_t want = store::Store::LatestSchemaVersion();
  if (got == want) {
    return {"store.migrate", std::string(kPass), fmt::format("fresh db → schema {} (0001…{:04d})", got, got)};
  }
  return {"store.migrate", std::string(kFail), fmt::format("fresh db schema={} want {}", got, want)};
}

Check UserDatabase(const Ctx& ctx, const std::string& data_dir) {
  const std::string path = data_dir + "/zek.db";
  struct stat sb {};
  // Checked before Open because opening a missing path creates a database, and this check must not
  // leave one in the user's folder.
  if (::stat(path.c_str(), &sb) != 0) return {"store.userdb", std::string(kUnverified), "no zek.db in " + data_dir};
  auto db = store::Store::Open(path);
  if (!db) return {"store.userdb", std::string(kFail), db.error().Text()};
  const int64_t v = VersionAndClose(ctx, **db);
  return {"store.userdb", std::string(kPass), fmt::format("{} schema={}", data_dir, v)};
}

// The clamped window must fit in both directions, and an exact fit passes. An area of 1000x700
// gives a window of 1024x700, and 1000 < 1024 makes it FAIL.
Check WorkAreaCheck(platform::ScreenSize area) {
  if (area.Width < 1 || area.Height < 1) {
    return {"window.workarea", std::string(kFail), "GDK monitor work area returned nothing"};
  }
  const platform::ScreenSize win = window::ClampWindowSize(area);
  const std::string detail =
      fmt::format("work area {}x{} → window {}x{}", area.Width, area.Height, win.Width, win.Height);
  const bool fits = area.Width >= win.Width && area.Height >= win.Height;
  return {"window.workarea", std::string(fits ? kPass : kFail), detail};
}

// Writes the bytes exactly as given, without localfs, so the starting file does not depend on the
// code being checked.
Status WriteNote(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(platform::PathError("open", path, errno));
  Status st = platform::WriteAll(fd, bytes, path);
  // The close runs even after a failed write, so the descriptor is released; its error is reported
  // only if the write succeeded, which keeps the first error.
  if (::close(fd) != 0 && st) return Fail(platform::PathError("close", path, errno));
  return st;
}

// One of checks 7a to 7g: the editor's saving of text files.
Check TextFileSaving(const std::string& dir) {
  const std::string path = dir + "/note.md";
  const std::string bom = "\xEF\xBB\xBF";
  if (auto st = WriteNote(path, bom + "# t\r\n\r\nbody\r\n"); !st) {
    return {"localfs.save", std::string(kFail), st.error().Text()};
  }
  auto doc = localfs::ReadText(path);
  // Reading must move the byte order mark into a flag, report CRLF as the line ending and hand
  // back content with plain \n.
  if (!doc || !doc->Bom || doc->Eol != "\r\n" || doc->Content != "# t\n\nbody\n") {
    return {"localfs.read", std::string(kFail),
            fmt::format("err={} bom={} eol={} content={}", doc ? "<nil>" : doc.error().Text(), doc && doc->Bom,
                        Quote(doc ? doc->Eol : ""), Quote(doc ? doc->Content : ""))};
  }
  // Saves \n text with the line ending, mark and time from the read; the file must then hold the
  // mark and "# t\r\n\r\nbody2\r\n".
  auto mt = localfs::SaveText(path, "# t\n\nbody2\n", doc->Eol, true, doc->ModTime);
  if (!mt) return {"localfs.save", std::string(kFail), mt.error().Text()};
  auto bytes = platform::ReadFile(path);
  const std::string want = bom + "# t\r\n\r\nbody2\r\n";
  if (!bytes || *bytes != want) {
    return {"localfs.save", std::string(kFail), "bytes " + Quote(bytes ? *bytes : "")};
  }
  struct stat sb {};
  // Finding the file is the failure here. lstat also notices a symbolic link whose target is gone.
  if (::lstat((path + std::string(localfs::kTempSuffix)).c_str(), &sb) == 0) {
    return {"localfs.atomic", std::string(kFail), "temp file left behind"};
  }
  // A 1970 time cannot match the file just written, so the save must be refused as a conflict;
  // success or another error fails the check.
  auto stale = localfs::SaveText(path, "x", "\n", false, "1970-01-01T00:00:00Z");
  if (stale || !Is(stale.error(), localfs::kErrConflict)) {
    return {"localfs.conflict", std::string(kFail),
            fmt::format("want ErrConflict got {} (mt={})", stale ? "<nil>" : stale.error().Text(), *mt)};
  }
  return {"localfs", std::string(kPass), "BOM+CRLF kept, atomic rename, external-change conflict detected"};
}

Check VendorCLIs(const std::string& dir) {
  auto table = engine::LoadCLITable("");
  if (!table) return {"engine.clitable", std::string(kFail), table.error().Text()};
  engine::CLIRunner cli;
  cli.Table = std::move(*table);
  cli.DataDir = dir;
  cli.LookPath = engine::LookCLIPath;
  cli.MaxOutput = engine::kDefaultMaxOutput;
  auto vendors = cli.AvailableVendors();
  // One vendor found is enough for PASS. None is UNVERIFIED, not FAIL, so a machine without these
  // programs does not raise the exit status.
  if (!vendors.empty()) return {"engine.cli.path", std::string(kPass), "on PATH: " + text::Join(vendors, ",")};
  return {"engine.cli.path", std::string(kUnverified),
          "no vendor CLI on PATH (" + text::Join(cli.DescribeTable(), "; ") + ")"};
}

// A new folder "zek-verify-<random>" in the system's temporary folder.
Result<std::string> MakeTempFolder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return Fail(Errorf("tmpdir: {}", ec.message()));
  std::string tmpl = (base / "zek-verify-XXXXXX").string();
  // mkdtemp replaces the six X's inside tmpl itself, so the string needs a writable buffer and
  // afterwards holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(platform::PathError("mkdirtemp", tmpl, errno));
  return tmpl;
}

// Go's runtime.GOARCH names.
std::string_view Arch() {
#if defined(__x86_64__)
  // Picked by the preprocessor, so it names the build's target: a 32-bit x86 build reports 386 on
  // a 64-bit machine too.
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

struct Summary {
  std::string Arch;
  json::List<Check> Checks;
  int64_t Fail = 0;
  std::string OS;
  int64_t Pass = 0;
  int64_t Unverified = 0;

  // The order here is the order in the printed object, and the test compares that text.
  static constexpr auto JsonFields() {
    return std::tuple{json::F("arch", &Summary::Arch), json::F("checks", &Summary::Checks),
                      json::F("fail", &Summary::Fail), json::F("os", &Summary::OS),
                      json::F("pass", &Summary::Pass), json::F("unverified", &Summary::Unverified)};
  }
};

}  // namespace

std::vector<Check> SelfVerify(const Ctx& ctx, const std::string& data_dir, const VerifyOptions& opts) {
  std::vector<Check> checks;
  // Reports which backend is in use; it has no failing case.
  checks.push_back({"secret.backend", std::string(kPass), std::string(secret::Backend())});
  checks.push_back(SecretRoundTrip());
  auto tmp = MakeTempFolder();
  if (!tmp) {
    checks.push_back({"tmpdir", std::string(kFail), tmp.error().Text()});
    // Without the folder the list ends at three rows: backend, round trip and tmpdir.
    return checks;
  }
  checks.push_back(FreshDatabase(ctx, *tmp));
  if (!data_dir.empty()) checks.push_back(UserDatabase(ctx, data_dir));
  checks.push_back(WorkAreaCheck(opts.WorkArea ? opts.WorkArea() : platform::WorkArea()));
  checks.push_back(TextFileSaving(*tmp));
  checks.push_back(VendorCLIs(*tmp));
  std::error_code ec;
  // The error_code form does not throw, and a failed removal leaves the results as they are.
  fs::remove_all(*tmp, ec);
  return checks;
}

// UNVERIFIED rows are left out, so a run with only PASS and UNVERIFIED gives 0, which main uses as
// the exit status.
int Failed(const std::vector<Check>& checks) {
  int n = 0;
  for (const auto& c : checks) n += c.Result == kFail ? 1 : 0;
  return n;
}

std::string SummaryJSON(const std::vector<Check>& checks) {
  Summary s;
  s.Arch = std::string(Arch());
  s.OS = "linux";
  s.Checks = json::List<Check>(checks);
  for (const auto& c : checks) {
    if (c.Result == kPass) ++s.Pass;
    if (c.Result == kFail) ++s.Fail;
    if (c.Result == kUnverified) ++s.Unverified;
  }
  std::string out;
  json::Indent(out, json::Write(s), "  ");  // the writer's own output is valid JSON
  return out;
}

}  // namespace zek::probe
