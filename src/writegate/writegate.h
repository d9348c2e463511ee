// The write gate: the only road by which the system changes files inside a
// user's project. A Gate is opened on one absolute project root with an
// allow-list of relative paths; through it the system takes snapshots of
// files, validates proposed changes against them, checks proposed text by
// kind and parses an engine's write proposal. Files are replaced only by
// journaled batches (batch.h). Every file operation goes through a held
// root folder descriptor, so nothing outside the root is read or written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zek::writegate {

// The hash of a file that does not exist.
inline constexpr std::string_view kAbsent = "absent";
// Largest file text the gate reads or writes.
inline constexpr size_t kMaxFileBytes = 262144;
// Largest proposal text Parse decodes.
inline constexpr size_t kMaxProposalBytes = 16777216;
// Most files in one proposal or batch.
inline constexpr size_t kMaxFiles = 32;

// An authorized state of one file.
struct Snapshot {
  std::string Path;
  std::string SHA256;  // ContentHash of the bytes, or "absent"
  std::string Content;
  bool operator==(const Snapshot&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Snapshot::Path), json::F("before_sha256", &Snapshot::SHA256),
                      json::F("content", &Snapshot::Content)};
  }
  ZEK_JSON_CODEC(Snapshot);
};

// A proposed new content of one file.
struct Change {
  std::string Path;
  std::string BeforeSHA256;  // the snapshot's SHA256 ("absent" for a new file)
  std::string Content;
  bool operator==(const Change&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Change::Path), json::F("before_sha256", &Change::BeforeSHA256),
                      json::F("content", &Change::Content)};
  }
  ZEK_JSON_CODEC(Change);
};

// An engine's write proposal.
struct Proposal {
  std::string Conclusion;
  json::List<json::Raw> Evidence;  // each element's exact JSON text
  json::List<Change> Changes;
  bool operator==(const Proposal&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("conclusion", &Proposal::Conclusion), json::F("evidence", &Proposal::Evidence),
                      json::F("changes", &Proposal::Changes)};
  }
  ZEK_JSON_CODEC(Proposal);
};

// One written file.
struct Receipt {
  std::string Path;
  std::string Before;  // the snapshot's hash ("absent" when created)
  std::string After;   // ContentHash of the new content
  int64_t Bytes = 0;
  bool operator==(const Receipt&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Receipt::Path), json::F("before", &Receipt::Before),
                      json::F("after", &Receipt::After), json::F("bytes", &Receipt::Bytes)};
  }
  ZEK_JSON_CODEC(Receipt);
};

// Lower-case hexadecimal SHA-256 of the text (64 digits).
std::string ContentHash(std::string_view text);

// The path rule: a relative, slash-separated, lexically clean path of 1 to
// 240 bytes without hidden, ambiguous or reserved device-named elements.
Status ValidatePath(std::string_view path);

// Structural test of proposed text by verify kind: "go", "json" or "text".
Status CheckContent(std::string_view kind, const Change& c);

// Strict reading of an engine's write proposal.
Result<Proposal> Parse(std::string_view text);

// Called at named points of a write, for fault and crash tests:
// "apply:written" (temporary file complete, before the second comparison),
// "apply:before-move", "apply:moved" (after the move, and the folder flush
// unless a batch flushes its folders once after its last move),
// "batch:synced" (a batch's folders flushed, before it is recorded as
// committed; the path is the journal's), "journal:before-move" and
// "journal:saved". An error it returns fails the step at that point as the
// step's own failure would.
using WriteHook = std::function<Status(std::string_view point, std::string_view path)>;

struct GateOptions {
  WriteHook Hook;  // absent in the program
};

class Gate;
// Opens a gate on an absolute root that is not redirected by a link, with
// the allow-list of relative paths (an empty list allows nothing).
Result<Gate> Open(std::string_view root, const std::vector<std::string>& allowed, GateOptions opts = {});

class Gate {
 public:
  Gate();
  Gate(Gate&&) noexcept;
  Gate& operator=(Gate&&) noexcept;
  ~Gate();

  // Closes the root handle; later operations fail with the platform's
  // error for a closed handle.
  Status Close();
  // The root exactly as passed to Open.
  const std::string& Root() const;
  const std::set<std::string>& Allowed() const;

  // Takes a snapshot of one allowed file ("absent" when it does not exist).
  Result<Snapshot> Read(std::string_view path) const;
  // Tests a change against the snapshot it was made from.
  Status Validate(const Snapshot& s, const Change& c) const;

  struct Impl;
  Impl& Inner() const { return *impl_; }

 private:
  friend Result<Gate> Open(std::string_view, const std::vector<std::string>&, GateOptions);
  std::unique_ptr<Impl> impl_;
};

// The Go syntax check: every syntax error of a Go source file, reported as
// "path:line:col: message" (line and column counted from 1, the column in
// bytes).
struct GoSyntaxError {
  int Line = 0;
  int Column = 0;
  std::string Message;
};
struct GoSyntaxErrors {
  std::string Path;
  std::vector<GoSyntaxError> Errors;  // in source order
  // "path:line:col: message" of one error.
  std::string Line(size_t i) const;
};
// Parses content as the Go source file `path`. The error's text is the first
// error's line, followed by " (and N more errors)" when there are more; the
// GoSyntaxErrors payload (As<GoSyntaxErrors>) holds them all.
Status CheckGo(std::string_view path, std::string_view content);

}  // namespace zek::writegate
