// Verification records: small JSON files ("V-*.json"), one result each, in
// the data directory's `verify` folder and in a further folder the program
// names (ZEK_VERIFY_DIR). The program only reads them. One item is consulted: "V-15",
// the isolation of the sign-in state between several accounts of one vendor;
// a vendor without a passing V-15 record gets a warning (never a block).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zek::verify {

// The item of the sign-in isolation check.
inline constexpr std::string_view kIsolationItem = "V-15";
// Why a vendor without a passing isolation record is warned about.
inline constexpr std::string_view kIsolationReason =
    "同供应商多账号登录态隔离（FR-A-039）尚无 V-15 PASS 记录：并发会放大串账风险；M1 仍可用（D17）";
// The largest record file that is read; larger files are left out.
inline constexpr size_t kMaxRecordBytes = 64 * 1024;

// One verification result. Only Item, Vendor and Result are interpreted.
struct Record {
  std::string Item;
  std::string Vendor;
  std::string Result;  // "PASS" in any letter case counts as passed
  std::string RunID;
  std::string At;
  std::string Evidence;
  std::string Note;
  std::string Path;  // the file it was read from, set by the reader
  bool operator==(const Record&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("item", &Record::Item),     json::F("vendor", &Record::Vendor),
                      json::F("result", &Record::Result), json::F("runId", &Record::RunID),
                      json::F("at", &Record::At),         json::F("evidence", &Record::Evidence),
                      json::F("note", &Record::Note),     json::F("path", &Record::Path)};
  }
  ZEK_JSON_CODEC(Record);
};

// A vendor whose accounts are not known to be isolated.
struct Warning {
  std::string Vendor;
  std::string Item;
  std::string Reason;
  bool Blocked = false;  // always false: a warning never blocks
  bool operator==(const Warning&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("vendor", &Warning::Vendor), json::F("item", &Warning::Item),
                      json::F("reason", &Warning::Reason), json::F("blocked", &Warning::Blocked)};
  }
  ZEK_JSON_CODEC(Warning);
};

class Reader {
 public:
  // Reads the given folders, in order.
  explicit Reader(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}
  // `verify` in the data directory (when it is not empty), then `extra`
  // (when not empty).
  static std::shared_ptr<Reader> New(std::string_view data_dir, std::string_view extra = {});

  const std::vector<std::string>& Dirs() const { return dirs_; }

  // Every readable record, sorted by item, then vendor. Files are taken in
  // name order from each folder (no recursion) when their name begins with
  // "V-" and ends with ".json"; only regular files of at most
  // kMaxRecordBytes are read. What cannot be read or decoded, or has no
  // item, is left out. Nothing is cached; concurrent calls read one after
  // the other.
  json::List<Record> Records();
  // The first passing V-15 record of the vendor.
  std::pair<Record, bool> IsolationVerified(std::string_view vendor);
  // One warning per distinct vendor without a passing V-15 record, in the
  // order first named; never null.
  json::List<Warning> IsolationWarnings(const std::vector<std::string>& vendors);

 private:
  std::mutex mu_;
  std::vector<std::string> dirs_;
};

}  // namespace zek::verify
