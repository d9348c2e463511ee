/*
 * Checks inspection and snapshot against the test process itself and a child held in the zombie
 * state.
 */
#include "platform/procinfo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/process.h"

namespace zek::platform {
namespace {

TEST(ProcInfo, ProcessesAliveEndedAndTheirParents) {
  auto self = InspectProcess(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->Image, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_GT(self->Created, 0u);

  // A child that has exited but is not reaped yet is a zombie: ended.
  auto child = Process::Start({.Program = "/bin/sh", .Args = {"-c", "exit 0"}});
  ASSERT_TRUE(child) << child.error().Text();
  auto pid = static_cast<uint32_t>((*child)->Pid());
  auto snap = ProcessSnapshot();
  ASSERT_TRUE(snap) << snap.error().Text();
  // The snapshot does not filter by state, so the unreaped child is found whether or not it has
  // already exited.
  auto it = std::find_if(snap->begin(), snap->end(), [&](const ProcPair& p) { return p.pid == pid; });
  ASSERT_NE(it, snap->end());
  EXPECT_EQ(it->parent, static_cast<uint32_t>(::getpid()));
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the zombie in place, so its stat stays readable and the
  // refusal below comes from its state.
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(InspectProcess(pid));
  (*child)->Wait(Ctx());

  EXPECT_FALSE(InspectProcess(0));
}

}  // namespace
}  // namespace zek::platform
