/*
 * Command-line access to the write gate: a syntax check for Go files, and commands that apply,
 * recover and query a batch of file changes. Applying starts from changes on standard input: their
 * paths open the gate, the files read through it are bound to the changes, and the bound items go
 * to the batch together with a journal path. Recovery and status start from that journal file
 * instead, taking the batch id from it when none is given. Results go out as JSON lines, and a
 * failed batch still prints its receipt before the error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "platform/oserror.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"
#include "zekdev.h"

namespace {

namespace wg = zek::writegate;

// Checks Go source files: one "path:line:col: message" line per error on
// stdout, exit 1 when any file has errors.
int GoCheck(zekdev::Args& a) {
  if (a.Positional().empty()) return zekdev::Fail("usage: zekdev gocheck FILE...");
  int rc = 0;
  for (const std::string& path : a.Positional()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // An unreadable file is reported among the findings and the remaining files are still
      // checked, so one bad path does not hide errors in the others.
      std::fprintf(stdout, "%s: %s\n", path.c_str(), std::strerror(errno));
      rc = 1;
      continue;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    zek::Status st = wg::CheckGo(path, ss.str());
    if (st) continue;
    rc = 1;
    // Syntax errors print one line each; a failure of another type has no such list and prints its
    // text alone.
    if (const auto* errs = st.error().As<wg::GoSyntaxErrors>()) {
      for (size_t i = 0; i < errs->Errors.size(); ++i) std::fprintf(stdout, "%s\n", errs->Line(i).c_str());
    } else {
      std::fprintf(stdout, "%s\n", st.error().Text().c_str());
    }
  }
  std::fflush(stdout);
  return rc;
}

ZEKDEV_COMMAND("gocheck", "FILE...", GoCheck);

// A file that cannot be opened gives empty text here, not an error, so callers learn of it only
// through what they do with the text.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the batch commands need of a journal without knowing its batch: its
// id and the paths of its items.
struct JournalHead {
  struct Item {
    wg::Snapshot Base;
    static constexpr auto JsonFields() { return std::tuple{zek::json::F("base", &Item::Base)}; }
  };
  std::string ID;
  std::vector<Item> Items;
  static constexpr auto JsonFields() {
    return std::tuple{zek::json::F("id", &JournalHead::ID), zek::json::F("items", &JournalHead::Items)};
  }
};

// The receipt is printed before the error is looked at, so a caller can read the batch's outcome
// even when the command fails.
int PrintReceipt(const wg::BatchReceipt& r, const zek::Error& err) {
  zekdev::PrintLine(zek::json::Write(r));
  if (err) return zekdev::Fail(err.Text());
  return 0;
}

// Changes as a JSON array on stdin, each made against the files as they are
// now; the batch id defaults to the changes' hash.
int BatchApply(zekdev::Args& a) {
  std::string root = a.Require("root"), journal = a.Require("journal");
  auto changes = zek::json::Decode<std::vector<wg::Change>>(zekdev::ReadStdin(), zek::json::Mode::kStrict);
  if (!changes) return zekdev::Fail(changes.error().Text());
  std::vector<std::string> paths;
  for (const auto& c : *changes) paths.push_back(c.Path);
  auto gate = wg::Open(root, paths);
  if (!gate) return zekdev::Fail(gate.error().Text());
  // Snapshots are read in the order of the changes, so snaps[i] belongs to changes[i] when both go
  // to Bind.
  std::vector<wg::Snapshot> snaps;
  for (const auto& c : *changes) {
    auto s = gate->Read(c.Path);
    if (!s) return zekdev::Fail(s.error().Text());
    snaps.push_back(std::move(*s));
  }
  auto items = wg::Bind(snaps, *changes);
  if (!items) return zekdev::Fail(items.error().Text());
  std::string id = a.Get("id", wg::ChangesHash(*changes));
  auto [receipt, err] = wg::ApplyBatch(*gate, zek::Ctx(), journal, id, *items);
  (void)gate->Close();
  return PrintReceipt(receipt, err);
}

int BatchRecover(zekdev::Args& a) {
  std::string root = a.Require("root"), journal = a.Require("journal");
  auto head = zek::json::Decode<JournalHead>(ReadFileText(journal));
  std::vector<std::string> paths;
  std::string id = a.Get("id", "");
  // A journal that does not decode does not stop the command: recovery then runs with no paths and
  // with only the id from --id, if given.
  if (head) {
    for (const auto& it : head->Items) paths.push_back(it.Base.Path);
    if (id.empty()) id = head->ID;
  }
  auto gate = wg::Open(root, paths);
  if (!gate) return zekdev::Fail(gate.error().Text());
  auto r = wg::RecoverBatch(*gate, journal, id);
  (void)gate->Close();
  std::string line =
      R"({"found":)" + std::string(r.Found ? "true" : "false") + R"(,"receipt":)" + zek::json::Write(r.Receipt) + "}";
  zekdev::PrintLine(line);
  if (r.Err) return zekdev::Fail(r.Err.Text());
  return 0;
}

int BatchStatusCmd(zekdev::Args& a) {
  std::string journal = a.Require("journal");
  std::string id = a.Get("id", "");
  // With --id the journal is not decoded here; otherwise its own id is used, and stays empty if
  // decoding fails.
  if (id.empty()) {
    auto head = zek::json::Decode<JournalHead>(ReadFileText(journal));
    if (head) id = head->ID;
  }
  auto r = wg::BatchStatus(journal, id);
  if (!r) return zekdev::Fail(r.error().Text());
  zekdev::PrintLine(zek::json::Write(*r));
  return 0;
}

ZEKDEV_COMMAND("batch apply", "--root R --journal J [--id ID] < changes.json", BatchApply);
ZEKDEV_COMMAND("batch recover", "--root R --journal J [--id ID]", BatchRecover);
ZEKDEV_COMMAND("batch status", "--journal J [--id ID]", BatchStatusCmd);

}  // namespace
