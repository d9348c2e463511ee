/*
 * Sorts failures into the coded errors the page reads. A service hands its error to wrap, which
 * tries its rules from top to bottom and returns at the first match, so their order matters. An
 * error that went through bare carries a private mark that wrap lets pass.
 */
#include "app/errors.h"

#include "engine/engine.h"
#include "localfs/localfs.h"
#include "orchestrator/orchestrator.h"
#include "store/store.h"
#include "task/rounds.h"
#include "task/task.h"

namespace zek::app {

CoreError::operator zek::Error() const { return zek::Error::Typed(*this, Text()); }

zek::Error CodeError(Code code, std::string message) { return CoreError{std::string(code), std::move(message)}; }

namespace {
struct Bare {};
}  // namespace

zek::Error bare(zek::Error err) {
  if (!err) return err;
  std::string text = err.Text();
  // The text was copied first because err is moved in here as the cause, which keeps its sentinel
  // visible to Is.
  return zek::Error::Typed(Bare{}, std::move(text), std::move(err));
}

zek::Error wrap(const zek::Error& err) {
  if (!err) return err;
  if (err.As<CoreError>() != nullptr || err.As<Bare>() != nullptr) return err;
  const std::string& text = err.Text();
  // The result holds just code and message, without err as a cause, so a caller that needs the
  // original sentinel must test for it before wrap.
  auto as = [&](Code code, std::string message) { return CodeError(code, std::move(message)); };
  // Looks at the start of the whole text, so a plain error reading "outer: P2_SCOPE" misses this
  // rule and ends as kInternal.
  if (text.size() >= 3 && text.starts_with("P2_")) return as(kInvalidArgument, text);
  if (Is(err, store::kNotFound)) return as(kNotFound, text);
  if (Is(err, task::ErrIllegalTransition)) return as(kIllegalTransition, text);
  if (Is(err, localfs::kErrOutsideRoot)) return as(kPathOutsideRoot, "path is outside the project root");
  if (Is(err, localfs::kErrNotText)) return as(kNotText, "not a text file");
  if (Is(err, localfs::kErrTooLarge)) return as(kFileTooLarge, text);
  if (Is(err, localfs::kErrConflict)) return as(kFileConflict, "file changed on disk");
  if (Is(err, store::kSnapshotVerification) || Is(err, store::kSnapshotNewer)) return as(kSnapshotFailed, text);
  if (Is(err, orchestrator::ErrNotM1)) return as(kNotM1, text);
  if (Is(err, orchestrator::ErrTaskHasRound)) return as(kBusy, text);
  if (Is(err, orchestrator::ErrNoActiveRound) || Is(err, orchestrator::ErrNotAllowed) ||
      Is(err, task::ErrIllegalRunTransition)) {
    return as(kIllegalTransition, text);
  }
  // Must stay above the EngineError rule: an EngineError can carry ErrNotConnected and would
  // otherwise come out as kEngineFailed.
  if (Is(err, engine::ErrNotConnected)) return as(kEngineNotConnected, text);
  if (err.As<engine::EngineError>() != nullptr) return as(kEngineFailed, text);
  return as(kInternal, text);
}

}  // namespace zek::app
