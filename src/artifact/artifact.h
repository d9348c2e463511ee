// The artifact repository: the files the workbench publishes, one folder per
// key (a task) and version, beneath one root folder. A name is written once
// per version: the same bytes again change nothing, other bytes are refused.
// Every read checks size and SHA-256 against the file's record. All access
// below the root goes through a held root handle that follows no link.
//
// Layout: <root>/<sha256 of the key>/v<version>/<name>; folders 0700, files
// 0600 whatever the umask; a file is written as "<name>.pending", flushed
// and renamed, so a reader never sees half a file under its name.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "workflow/workflow.h"

namespace zek::artifact {

// Other bytes under a name already stored in that version.
inline const Sentinel ErrConflict{"P2_ARTIFACT_CONFLICT"};
// A stored file whose size or SHA-256 no longer matches its record.
inline const Sentinel ErrHash{"P2_ARTIFACT_HASH"};

inline constexpr int64_t kMaxVersion = 20;
inline constexpr int64_t kMaxFileBytes = int64_t{128} << 20;

// A repository is the absolute path of its root folder.
struct Repository {
  std::string Root;

  // The version folder's absolute path, created when missing. Errors:
  // workflow::ErrInvalid for a version outside 1 to 20; file errors.
  Result<std::string> Directory(std::string_view key, int64_t version) const;
  // Stores content under name. Errors: workflow::ErrInvalid (bad name,
  // content over 128 MiB, bad version), ErrConflict, file errors.
  Result<workflow::File> Put(std::string_view key, int64_t version, std::string_view name, std::string_view mime,
                             std::string_view content) const;
  // Stores a copy of the regular file at the plain path src.
  Result<workflow::File> Import(const Ctx& ctx, std::string_view key, int64_t version, std::string_view name,
                                std::string_view mime, const std::string& src) const;
  // The stored bytes of a file, checked against its record. Errors:
  // workflow::ErrInvalid, ErrHash, file errors (a missing file or folder).
  Result<std::string> Read(std::string_view key, int64_t version, const workflow::File& file) const;
};

// Reads of pieces of stored files that hash each file once: the hash
// checked against a file's record is kept for the identity the file had
// (device, inode, size, modification and change times), and a piece of a
// file whose identity is unchanged is read without hashing it again. Any
// change of identity (an edit, a replacement) hashes it again. Safe for
// concurrent use.
class VerifiedReads {
 public:
  // At most n bytes of the stored file from offset, once the file is known
  // to match its record. Errors: as Repository::Read; workflow::ErrInvalid
  // for an offset below 0 or beyond the file's end (an offset equal to the
  // size gives "").
  Result<std::string> ReadRange(const Repository& repo, std::string_view key, int64_t version,
                                const workflow::File& file, int64_t offset, int64_t n);

  struct Identity {
    uint64_t Device = 0, Inode = 0;
    int64_t Size = 0;
    int64_t ModSec = 0, ModNsec = 0, ChangeSec = 0, ChangeNsec = 0;
    bool operator==(const Identity&) const = default;
  };

 private:
  struct Verified {
    Identity ID;
    std::string SHA256;
  };
  std::mutex mu_;
  std::map<std::string, Verified> verified_;  // by root, key folder, version and name
};

// A name that may be stored: non-empty, one path element, free of "/", "\",
// ":" and NUL, not "." or "..", and not ending in ".pending" (the name a
// file has while it is written).
bool ValidName(std::string_view name);

// The stand-alone page of a result: the title (in the title element and the
// heading) and the body as pre-formatted text, with "&", "'", "<", ">" and
// '"' escaped. The page carries no script and loads nothing.
std::string HTML(std::string_view title, std::string_view body);

}  // namespace zek::artifact
