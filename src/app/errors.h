// The errors the page reads. A service failure crosses to the page as a text
// "ZEK_<CODE>: <message>" (a CoreError); wrap turns any other error into one
// by the fixed rules below. The mail and management services and a few
// refusals of the management gate pass bare code texts instead (see the
// services that say so).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::app {

// The codes of the core's own errors.
using Code = std::string_view;
inline constexpr Code kInvalidArgument = "ZEK_INVALID_ARGUMENT";
inline constexpr Code kNotFound = "ZEK_NOT_FOUND";
inline constexpr Code kBusy = "ZEK_BUSY";
inline constexpr Code kIllegalTransition = "ZEK_ILLEGAL_TRANSITION";
inline constexpr Code kPathOutsideRoot = "ZEK_PATH_OUTSIDE_ROOT";
inline constexpr Code kNotText = "ZEK_NOT_TEXT";
inline constexpr Code kFileTooLarge = "ZEK_FILE_TOO_LARGE";
inline constexpr Code kFileConflict = "ZEK_FILE_CONFLICT";
inline constexpr Code kSnapshotFailed = "ZEK_SNAPSHOT_FAILED";
inline constexpr Code kNotM1 = "ZEK_NOT_M1";
inline constexpr Code kNeedConfirm = "ZEK_NEED_CONFIRM";
inline constexpr Code kProjectNoRoot = "ZEK_PROJECT_NO_ROOT";
inline constexpr Code kUnsupportedOnThisOS = "ZEK_UNSUPPORTED_ON_THIS_OS";
inline constexpr Code kEngineNotConnected = "ZEK_ENGINE_NOT_CONNECTED";
inline constexpr Code kEngineFailed = "ZEK_ENGINE_FAILED";
inline constexpr Code kInternal = "ZEK_INTERNAL";

// Plain failure texts (no colon, no message).
inline const Sentinel kDataDirInUse{"ZEK_DATA_DIR_IN_USE"};

// A user-facing error: its text is the code, ": " and the message (an empty
// message leaves the text ending in ": "). Found in any error with
// As<CoreError>.
struct CoreError {
  std::string Code;
  std::string Message;

  std::string Text() const { return Code + ": " + Message; }
  operator zek::Error() const;  // NOLINT(google-explicit-constructor)
};

// A CoreError as an error value.
zek::Error CodeError(Code code, std::string message);

// The error with its text and identity, marked to reach the page unchanged:
// wrap leaves it as it is (the bare code texts some services pass on).
zek::Error bare(zek::Error err);

// Converts any error into a user-facing one, by the first rule that holds
// ("text" is the whole text of the incoming error):
//   1. no error                                   → no error
//   2. a CoreError, an error marked with bare, or
//      an error wrapping either                   → unchanged
//   3. text of 3+ bytes beginning "P2_"           → ZEK_INVALID_ARGUMENT, text
//   4. store: not found                           → ZEK_NOT_FOUND, text
//   5. task: illegal state transition             → ZEK_ILLEGAL_TRANSITION, text
//   6. localfs: path is outside the project root  → ZEK_PATH_OUTSIDE_ROOT, "path is outside the project root"
//   7. localfs: not a text file                   → ZEK_NOT_TEXT, "not a text file"
//   8. localfs: file too large for the editor     → ZEK_FILE_TOO_LARGE, text
//   9. localfs: file changed on disk              → ZEK_FILE_CONFLICT, "file changed on disk"
//  10. snapshot verification failed or newer      → ZEK_SNAPSHOT_FAILED, text
//  11. project not in work mode M1                → ZEK_NOT_M1, text
//  12. task already has an active round           → ZEK_BUSY, text
//  13. no active round, operation not allowed in
//      current state, illegal run transition      → ZEK_ILLEGAL_TRANSITION, text
//  14. engine: not connected                      → ZEK_ENGINE_NOT_CONNECTED, text
//  15. an engine failure (EngineError)            → ZEK_ENGINE_FAILED, text
//  16. anything else                              → ZEK_INTERNAL, text
// Conditions are recognised by identity, also through wraps.
zek::Error wrap(const zek::Error& err);

template <typename T>
Result<T> wrap(Result<T> r) {
  if (!r) return Fail(wrap(r.error()));
  return r;
}

template <typename T>
Result<T> bare(Result<T> r) {
  if (!r) return Fail(bare(r.error()));
  return r;
}

}  // namespace zek::app
