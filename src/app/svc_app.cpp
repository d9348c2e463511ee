// AppService: the start-up document, the two interface preferences and the
// interface timing log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "app/bootstrap.h"
#include "app/core.h"
#include "app/service.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "store/store.h"

namespace zek::app {

namespace {

// The interface timing log: one JSON line per report, never grown past
// kTimingCap bytes.
inline constexpr std::string_view kTimingFile = "ui-performance.jsonl";
// 2 * 1,048,576 = 2,097,152 bytes.
inline constexpr int64_t kTimingCap = 2 << 20;
// In milliseconds, so five minutes; exactly 300000 is still accepted.
inline constexpr double kTimingMax = 300000;
inline constexpr std::array<std::string_view, 5> kTimingKinds{"boot", "task-switch", "view-switch", "expert-switch",
                                                              "workflow-update"};

// A zero processReadyMs is left out of the line, so reports other than "boot" don't carry the
// field.
struct TimingRecord {
  std::string At;
  std::string Version;
  std::string Kind;
  double Milliseconds = 0;
  double ProcessReadyMs = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("at", &TimingRecord::At), json::F("version", &TimingRecord::Version),
                      json::F("kind", &TimingRecord::Kind), json::F("milliseconds", &TimingRecord::Milliseconds),
                      json::F("processReadyMs", &TimingRecord::ProcessReadyMs, json::kOmitEmpty)};
  }
};

}  // namespace

// With diagnostics off this returns Ok before looking at the arguments, so even an unknown kind
// isn't refused then.
Status AppService::RecordTiming(std::string kind, double ms) {
  Core& c = core_;
  if (!ui_diagnostics_) return Ok();
  if (std::find(kTimingKinds.begin(), kTimingKinds.end(), kind) == kTimingKinds.end()) {
    return Fail(CodeError(kInvalidArgument, "unknown UI timing"));
  }
  // The finite test is needed for NaN, which would pass both range comparisons because each of
  // them is false for it.
  if (!std::isfinite(ms) || ms < 0 || ms > kTimingMax) return Fail(CodeError(kInvalidArgument, "invalid UI timing"));
  const Time now = c.Now();
  TimingRecord rec{now.FormatRFC3339Nano(), std::string(version::kVersion), kind, ms, 0};
  if (kind == "boot") {
    if (Time started = Started(); !started.IsZero()) {
      // Whole microseconds first, then milliseconds with at most three decimals: 1,234,567,890 ns
      // gives 1,234,567 and then 1234.567.
      int64_t us = now.Sub(started).count() / 1000;
      rec.ProcessReadyMs = static_cast<double>(us) / 1000.0;
    }
  }
  std::string line = json::Write(rec);
  line += '\n';
  const std::string path = c.DataDir() + "/" + std::string(kTimingFile);
  // Held from the size check to the close, so reports from several threads append one at a time.
  std::lock_guard l(timing_mu_);
  struct stat sb {};
  // A full log drops the report and still returns Ok. If stat fails, as for a file not yet
  // created, the open below decides.
  if (::stat(path.c_str(), &sb) == 0 && sb.st_size >= kTimingCap) return Ok();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(platform::PathError("open", path, errno));
  platform::OwnedFd owned(fd);
  ssize_t n;
  do {
    // A negative result means nothing was written, so after an interrupt the whole line can be
    // sent again without duplicating part of it.
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(platform::PathError("write", path, errno));
  // A short write sets no errno, so EIO stands in for it.
  if (static_cast<size_t>(n) < line.size()) return Fail(platform::PathError("write", path, EIO));
  // Closing explicitly passes a close error to the caller; the earlier returns leave the closing
  // to the owner object.
  return owned.Close(path);
}

void RegisterAppService(ServiceBuilder& s) {
  s.Method("Bootstrap", [](Core& c, const Ctx& ctx) { return c.App().Bootstrap(ctx); });
  s.Method("SetLocale", [](Core& c, const Ctx& ctx, std::string id) -> Result<i18n::Dictionary> {
    std::string locale = i18n::Parse(id);
    // Stores the parsed locale, not the caller's text, so the saved setting and the returned
    // dictionary agree.
    ZEK_TRY(c.Store().SetSetting(ctx, kLocaleKey, locale));
    return i18n::Dict(locale);
  });
  s.Method("SetTheme", [](Core& c, const Ctx& ctx, std::string id) -> Status {
    // Checked before the write, so an unknown theme leaves the saved one in place.
    if (!KnownTheme(id)) return Fail(CodeError(kInvalidArgument, "unknown theme: " + id));
    return c.Store().SetSetting(ctx, kThemeKey, id);
  });
  // Only the argument checks are coded errors; the log's own failures keep
  // their texts.
  s.Method(
      "UIPerformance", [](Core& c, std::string kind, double ms) { return c.App().RecordTiming(std::move(kind), ms); },
      Errors::kAsIs);
}

}  // namespace zek::app
