/*
 * Checks how errors are converted for the page: a table of inputs and their full resulting texts,
 * then the bare mark, the split into code and message, and the Result overloads. Two functions
 * differ only in case here: Wrap puts context in front of an error and keeps its identity, while
 * wrap is the conversion under test. The inputs are built with Wrap, Errorf and engine::MakeError,
 * so that sentinels are also looked for below added context.
 */
#include "app/errors.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "localfs/localfs.h"
#include "orchestrator/orchestrator.h"
#include "store/store.h"
#include "task/rounds.h"
#include "task/task.h"

namespace zek::app {
namespace {

// Each row compares the whole text, so a change to a sentinel's wording in another module fails
// here too.
TEST(Wrap, Rules) {
  const zek::Error not_found = Wrap(store::kNotFound, "get task t1");
  const zek::Error engine_failed = engine::MakeError("rate", "429 too many requests");
  // Fits two rules at once, as an engine error whose cause is ErrNotConnected; its row passes only
  // while the not-connected rule is tried first.
  const zek::Error not_connected = engine::MakeError("tool", "no CLI available for xai", engine::ErrNotConnected);
  struct Case {
    const char* name;
    zek::Error in;
    std::string want;  // the text after conversion
  };
  // Some rows mark the edges of a rule. "P2" lacks the underscore and falls through to
  // ZEK_INTERNAL. A wrapped CoreError keeps "outer: " in front, so its text no longer begins with
  // the code. A management code without the bare mark gets ZEK_INTERNAL put before it, because
  // wrap goes by the mark and not by how the text looks.
  const Case cases[] = {
      {"core error kept", CodeError(kBusy, "task already has an engine call in flight"),
       "ZEK_BUSY: task already has an engine call in flight"},
      {"core error wrapped kept", Wrap(CodeError(kNotFound, "x"), "outer"), "outer: ZEK_NOT_FOUND: x"},
      {"workbench reason", zek::Error("P2_SCOPE"), "ZEK_INVALID_ARGUMENT: P2_SCOPE"},
      {"workbench reason with kind", zek::Error("P2_EXECUTION_FAILED:rate"),
       "ZEK_INVALID_ARGUMENT: P2_EXECUTION_FAILED:rate"},
      {"P2 alone is no reason", zek::Error("P2"), "ZEK_INTERNAL: P2"},
      {"not found with detail", not_found, "ZEK_NOT_FOUND: get task t1: store: not found"},
      {"illegal transition", Errorf("{}: running → archived", task::ErrIllegalTransition),
       "ZEK_ILLEGAL_TRANSITION: task: illegal state transition: running → archived"},
      {"outside root", Wrap(localfs::kErrOutsideRoot, "../x"),
       "ZEK_PATH_OUTSIDE_ROOT: path is outside the project root"},
      {"not text", Wrap(localfs::kErrNotText, "a.bin"), "ZEK_NOT_TEXT: not a text file"},
      {"too large", zek::Error(localfs::kErrTooLarge),
       "ZEK_FILE_TOO_LARGE: localfs: file too large for the in-app editor"},
      {"changed on disk", Wrap(localfs::kErrConflict, "a.md"), "ZEK_FILE_CONFLICT: file changed on disk"},
      {"snapshot verification", Wrap(store::kSnapshotVerification, "meta mismatch"),
       "ZEK_SNAPSHOT_FAILED: meta mismatch: store: snapshot verification failed"},
      {"snapshot newer", zek::Error(store::kSnapshotNewer),
       "ZEK_SNAPSHOT_FAILED: store: snapshot schema is newer than this build"},
      {"not M1", zek::Error(orchestrator::ErrNotM1), "ZEK_NOT_M1: orchestrator: project is not in work mode M1"},
      {"active round", zek::Error(orchestrator::ErrTaskHasRound),
       "ZEK_BUSY: orchestrator: task already has an active round"},
      {"no active round", zek::Error(orchestrator::ErrNoActiveRound),
       "ZEK_ILLEGAL_TRANSITION: orchestrator: no active round"},
      {"not allowed", Errorf("{}: subtask is done", orchestrator::ErrNotAllowed),
       "ZEK_ILLEGAL_TRANSITION: orchestrator: operation not allowed in current state: subtask is done"},
      {"run transition", zek::Error(task::ErrIllegalRunTransition),
       "ZEK_ILLEGAL_TRANSITION: task: illegal run state transition"},
      {"not connected before engine failure", not_connected, "ZEK_ENGINE_NOT_CONNECTED: " + not_connected.Text()},
      {"engine failure", Wrap(engine_failed, "chat"), "ZEK_ENGINE_FAILED: chat: " + engine_failed.Text()},
      {"bare management code", zek::Error("ZEK_MANAGEMENT_NOT_APPROVED"), "ZEK_INTERNAL: ZEK_MANAGEMENT_NOT_APPROVED"},
      {"multi-line text kept whole", zek::Error("line one\nline two"), "ZEK_INTERNAL: line one\nline two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zek::Error got = wrap(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Text(), c.want);
    ASSERT_NE(got.As<CoreError>(), nullptr);
    // Without the early return for a CoreError, codes would pile up, as in "ZEK_INTERNAL:
    // ZEK_BUSY: ...".
    EXPECT_EQ(wrap(got).Text(), got.Text()) << "a second wrap changes nothing";
  }
  // An empty error stays empty, so success is not turned into a failure.
  EXPECT_FALSE(wrap(zek::Error()));
}

// Unmarked, the first input would become ZEK_INVALID_ARGUMENT and the other two ZEK_NOT_FOUND. The
// third has the mark one level down, under another Wrap, and must still be recognised.
TEST(Wrap, BareErrorsPassUnchanged) {
  const zek::Error not_found = Wrap(store::kNotFound, "get run r1");
  for (const zek::Error& in : {bare(zek::Error("P2_OWNER")), bare(not_found), Wrap(bare(not_found), "outer")}) {
    zek::Error got = wrap(in);
    EXPECT_EQ(got.Text(), in.Text());
    EXPECT_EQ(got.As<CoreError>(), nullptr);
  }
  // The mark sits on top of the error and does not replace it, so callers can still test for the
  // sentinel.
  EXPECT_TRUE(Is(bare(not_found), store::kNotFound));
  EXPECT_FALSE(bare(zek::Error()));
}

// The message is the entire incoming text, context and sentinel wording included, while the code
// is kept apart from it.
TEST(Wrap, CodeAndMessage) {
  zek::Error e = wrap(Wrap(store::kNotFound, "project p9"));
  const CoreError* ce = e.As<CoreError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, "ZEK_NOT_FOUND");
  EXPECT_EQ(ce->Message, "project p9: store: not found");
  EXPECT_EQ(CodeError(kInternal, "").Text(), "ZEK_INTERNAL: ");
}

// The Result overload converts the error side and hands a value through untouched.
TEST(Wrap, Results) {
  Result<int> bad = Fail(store::kNotFound);
  EXPECT_EQ(wrap(bad).error().Text(), "ZEK_NOT_FOUND: store: not found");
  EXPECT_EQ(*wrap(Result<int>(7)), 7);
}

}  // namespace
}  // namespace zek::app
