// store open / snapshot / inspect: the local database of a data directory.
#include "base/json.h"
#include "store/store.h"
#include "zekdev.h"

namespace {

std::string DbPath(const std::string& data_dir) { return data_dir + "/zek.db"; }

// Opens (creating and migrating) <data-dir>/zek.db; prints its path and
// schema version.
int Open(zekdev::Args& a) {
  std::string path = DbPath(a.Require("data-dir"));
  auto st = zek::store::Store::Open(path);
  if (!st) return zekdev::Fail(st.error().Text());
  auto v = (*st)->SchemaVersion(zek::Ctx());
  if (!v) return zekdev::Fail(v.error().Text());
  std::string out = "{\"path\":";
  zek::json::AppendQuoted(out, path);
  out += ",\"schemaVersion\":" + std::to_string(*v) +
         ",\"latestSchemaVersion\":" + std::to_string(zek::store::Store::LatestSchemaVersion()) + "}";
  zekdev::PrintLine(out);
  return (*st)->Close() ? 0 : 1;
}

// Makes <data-dir>/zek.db.preupgrade with its metadata; prints the metadata.
int Snapshot(zekdev::Args& a) {
  std::string dir = a.Require("data-dir");
  auto st = zek::store::Store::Open(DbPath(dir));
  if (!st) return zekdev::Fail(st.error().Text());
  auto meta = (*st)->Snapshot(zek::Ctx(), DbPath(dir) + ".preupgrade", a.Get("app-version", "zek"));
  if (!meta) return zekdev::Fail(meta.error().Text());
  zekdev::PrintLine(zek::json::Write(*meta));
  return (*st)->Close() ? 0 : 1;
}

// Verifies a snapshot copy against its metadata; prints what was measured
// (also when the check fails).
int Inspect(zekdev::Args& a) {
  if (a.Positional().size() != 1) return zekdev::Fail("usage: store inspect FILE");
  auto meta = zek::store::InspectSnapshot(zek::Ctx(), a.Positional()[0]);
  if (meta) {
    zekdev::PrintLine(zek::json::Write(*meta));
    return 0;
  }
  if (const auto* measured = zek::As<zek::store::SnapshotMeta>(meta.error())) {
    zekdev::PrintLine(zek::json::Write(*measured));
  }
  return zekdev::Fail(meta.error().Text());
}

ZEKDEV_COMMAND("store open", "--data-dir D", Open);
ZEKDEV_COMMAND("store snapshot", "--data-dir D [--app-version V]", Snapshot);
ZEKDEV_COMMAND("store inspect", "FILE", Inspect);

}  // namespace
