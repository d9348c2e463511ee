// The workbench service's object: the lock under which the chat, rounds
// and the workbench decide who drives a task, the table of running
// workbench jobs, and what the jobs share. The workbench itself is in
// workbench.h. Internal to src/app.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace zek::artifact {
class VerifiedReads;
}

namespace zek::app {

struct WorkbenchOptions;

// The workbench service's object. One task is driven by the chat, by
// rounds or by the workbench, never two at once; those checks run under
// Mu(). It also keeps the running job of each task, the jobs' options and
// the artifact reads already verified.
class WorkbenchService {
 public:
  WorkbenchService();
  ~WorkbenchService();

  std::mutex& Mu() { return mu_; }
  // With Mu() held: enters the running job of a task with its cancel
  // function and counts it; false once the core's Close has begun (no job
  // starts then). A job entered leaves with EndJobLocked and, as its very
  // last step, JobDone.
  bool AddJobLocked(const std::string& task_id, std::function<void()> cancel);
  // With Mu() held.
  bool JobRunningLocked(const std::string& task_id) const { return jobs_.contains(task_id); }
  bool ClosedLocked() const { return closed_; }
  // With Mu() held: calls the cancel function of the task's job, if one
  // runs (the entry stays until the job ends).
  void CancelJobLocked(const std::string& task_id);
  // With Mu() held: the task's job has finished its work; its entry goes (a
  // next job of the task may be entered right after).
  void EndJobLocked(const std::string& task_id);
  // The job's thread is about to end (takes Mu()); CloseJobs waits for
  // every job to get here.
  void JobDone();
  // Waits until no job of the task is entered; the context's error when it
  // ends first.
  Status WaitJob(const Ctx& ctx, const std::string& task_id);
  // The core's Close: no job starts from now on, the running ones are
  // cancelled and awaited.
  void CloseJobs();

  // The options of the jobs (workbench.h).
  WorkbenchOptions& Options() { return *options_; }
  // The artifact files already checked against their records.
  artifact::VerifiedReads& Reads() { return *reads_; }

 private:
  std::unique_ptr<WorkbenchOptions> options_;
  std::unique_ptr<artifact::VerifiedReads> reads_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::function<void()>> jobs_;
  int64_t running_ = 0;  // job threads not yet done
  bool closed_ = false;
};

}  // namespace zek::app
