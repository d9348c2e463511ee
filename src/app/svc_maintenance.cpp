// MaintenanceService: the one verified copy of the database kept beside it
// before an upgrade (zek.db.preupgrade with its metadata file), made and
// inspected by the store.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "app/core.h"
#include "app/errors.h"
#include "app/service.h"
#include "base/log.h"
#include "store/store.h"

namespace zek::app {

namespace {

// Whether the copy exists and passed inspection.
struct SnapshotStatus {
  std::string Path;
  bool Exists = false;
  std::optional<store::SnapshotMeta> Meta;
  std::string Error;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &SnapshotStatus::Path), json::F("exists", &SnapshotStatus::Exists),
                      json::F("meta", &SnapshotStatus::Meta), json::F("error", &SnapshotStatus::Error)};
  }
};

// The long text form of a time: "2025-01-02 03:04:05.5 +0000 UTC" (the
// fraction without trailing zeros, none when zero).
std::string LongTime(Time t) {
  std::string s = t.Format("%Y-%m-%d %H:%M:%S");
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    s += "." + frac;
  }
  return s + " +0000 UTC";
}

SnapshotStatus Status(Core& c, const Ctx& ctx) {
  SnapshotStatus out{c.SnapshotPath(), false, std::nullopt, ""};
  if (auto meta = store::InspectSnapshot(ctx, out.Path)) {
    out.Exists = true;
    out.Meta = std::move(*meta);
  } else {
    out.Error = meta.error().Text();
  }
  return out;
}

Result<store::SnapshotMeta> Create(Core& c, const Ctx& ctx) {
  std::string path = c.SnapshotPath();
  auto meta = ZEK_TRY(c.Store().Snapshot(ctx, path, "zek"));
  LogDropped(c.Store().Audit(ctx, "db.snapshot", path, LongTime(meta.CreatedAt)), "maintenance: audit db.snapshot");
  return meta;
}

}  // namespace

void RegisterMaintenanceService(ServiceBuilder& s) {
  s.Method("SnapshotStatus", Status);
  s.Method("CreateSnapshot", Create);
}

}  // namespace zek::app
