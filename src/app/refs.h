// File references of a chat message: a project folder and a path inside
// it, read in full or through a local line filter, become code blocks of
// the user message. Also the pieces the composer asks before sending: the
// reference candidates, a filter's preview and the size estimate of a set
// of references (FileService methods).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "context/context.h"
#include "platform/fd.h"

namespace zek::app {

class Core;
class ServiceBuilder;

// References of one message.
inline constexpr size_t kMaxRefs = 20;
// Content of one reference.
inline constexpr size_t kRefBytes = 65536;
// Reference content of one message.
inline constexpr size_t kRefsBytes = 262144;
// Lines a filter takes when the reference names no maximum.
inline constexpr int64_t kFilterLines = 400;
// The part of a file a filter scans.
inline constexpr int64_t kFilterScanBytes = int64_t{1} << 30;
// The filter's line buffer: a line holds at most one byte less.
inline constexpr size_t kFilterLineBuffer = 65536;
// Candidates of one query.
inline constexpr size_t kMaxRefCandidates = 200;

// One reference as the page sends it.
struct FileRef {
  std::string DirID;   // a project folder's id
  std::string Rel;     // the file's path in that folder, "/" or "\" separated
  std::string Filter;  // a line filter; blank for none
  int64_t Max = 0;     // lines a filter takes; 0 or less for the default

  static constexpr auto JsonFields() {
    return std::tuple{json::F("dirId", &FileRef::DirID), json::F("rel", &FileRef::Rel),
                      json::F("filter", &FileRef::Filter), json::F("max", &FileRef::Max)};
  }
};

// One file the page may reference.
struct RefEntry {
  std::string DirID;
  std::string Dir;  // the folder's display label
  std::string Rel;  // as the folder tree gives it
  std::string Name;
  int64_t Size = 0;
  std::string Kind;  // "text"
  std::string Label;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("dirId", &RefEntry::DirID), json::F("dir", &RefEntry::Dir),
                      json::F("rel", &RefEntry::Rel),     json::F("name", &RefEntry::Name),
                      json::F("size", &RefEntry::Size),   json::F("kind", &RefEntry::Kind),
                      json::F("label", &RefEntry::Label)};
  }
};

// What a line filter took from a file.
struct Filtered {
  std::string Text;      // the taken lines, each followed by a line feed
  int64_t Lines = 0;     // scanned
  int64_t Matched = 0;   // of those, matching
  int64_t Taken = 0;     // of those, taken
  int64_t Bytes = 0;     // the length of Text
  int64_t Tokens = 0;    // Bytes / 4
  bool Capped = false;   // matching lines were left out
  bool Partial = false;  // the file is larger than the part scanned
};

// The local line filter over the file at `path`. A blank filter matches
// every line; any other is a regular expression (RE2, case-sensitive,
// unanchored), or, when it does not compile, a text a matching line
// contains. Lines end at a line feed (a carriage return before it is
// dropped; the last needs none) and are read from the first 1 GiB with a
// 64 KiB buffer: a longer line ends the scan quietly, keeping what was
// taken. Matching lines are taken while fewer than `max` (400 when below 1)
// were taken and they keep the taken bytes within 64 KiB (the line feed
// after a line not counted); later matches mark the result capped. Every
// line is scanned and counted. Only regular files are read.
Result<Filtered> filterFile(const std::string& path, std::string_view filter, int64_t max);
// The same over a regular file opened for reading; `path` names it in
// errors.
Result<Filtered> filterFile(platform::OwnedFd fd, std::string_view path, std::string_view filter, int64_t max);

// The fence language of a path, by the extension of its last element.
std::string langOf(std::string_view rel);

// A file's content cut to the room left: 256 KiB less the reference
// content taken so far, at most 64 KiB. Longer content is cut before the
// last line feed within the room (when that is not the first byte), else at
// the room itself; the note then gives both lengths, else it is empty.
struct Clipped {
  std::string_view Kept;
  std::string Note;
};
Clipped clipRef(std::string_view content, size_t taken);

// The label of a reference: the folder's display label, "/" and the path
// trimmed, with "\" as "/", cleaned. A folder the project does not have
// fails with "ZEK_PROJECT_NO_ROOT: directory is not part of this project",
// an empty path or one holding ".." with "ZEK_INVALID_ARGUMENT: bad file
// reference".
Result<std::string> refLabel(Core& c, const Ctx& ctx, std::string_view project_id, std::string_view dir_id,
                             std::string_view rel);

// The blocks of a message's references, in order, each named by its label:
// more than 20 references fail with "ZEK_INVALID_ARGUMENT: too many file
// references (max 20)", as does any reference refLabel refuses; a repeated
// folder and path is left out. A file that cannot be read, or whose filter
// fails, gives a text block saying so. Once the content taken reaches
// 256 KiB the remaining references are left out.
Result<std::vector<context::Block>> refBlocks(Core& c, const Ctx& ctx, std::string_view project_id,
                                              const std::vector<FileRef>& refs);

// What FilterPreview answers: the counts of the filter's run and the first
// 20 pieces of the taken text split at its line feeds.
struct FilterPreviewResult {
  int64_t Lines = 0;
  int64_t Matched = 0;
  int64_t Taken = 0;
  int64_t Bytes = 0;
  int64_t Tokens = 0;
  bool Capped = false;
  bool Partial = false;
  std::vector<std::string> Sample;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::F("lines", &FilterPreviewResult::Lines),     json::F("matched", &FilterPreviewResult::Matched),
        json::F("taken", &FilterPreviewResult::Taken),     json::F("bytes", &FilterPreviewResult::Bytes),
        json::F("tokens", &FilterPreviewResult::Tokens),   json::F("capped", &FilterPreviewResult::Capped),
        json::F("partial", &FilterPreviewResult::Partial), json::F("sample", &FilterPreviewResult::Sample)};
  }
};

// What RefPreview answers.
struct RefSize {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Tokens = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("files", &RefSize::Files), json::F("bytes", &RefSize::Bytes),
                      json::F("tokens", &RefSize::Tokens)};
  }
};

// The FileService methods of the composer.
// The text files of the project's folder trees whose lower-cased label
// holds the query (trimmed, lower-cased; empty for all), by label, at most
// 200.
Result<json::List<RefEntry>> RefCandidates(Core& c, const Ctx& ctx, std::string project_id, std::string query);
// The line filter of one reference run as a send would run it; a failed
// run is "ZEK_INVALID_ARGUMENT" with its message.
Result<FilterPreviewResult> FilterPreview(Core& c, const Ctx& ctx, std::string project_id, FileRef ref);
// The size of a set of references estimated from the folder trees: each
// file found at most 64 KiB, all at most 256 KiB; filters not applied.
Result<RefSize> RefPreview(Core& c, const Ctx& ctx, std::string project_id, std::vector<FileRef> refs);

}  // namespace zek::app
