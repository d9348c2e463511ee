// The local SQLite database of a data directory (zek.db): one Store per
// opened file, shared by every part of the program. Opening brings the
// schema up to date with the embedded migrations; every other operation
// reads or writes one area (settings and audit, projects and tasks,
// conversations, accounts and user models, notes and snippets, snapshots).
//
// Every operation that touches the database takes the caller's Ctx first; a
// cancelled context ends the running statement with the context's error.
// A row that an operation looks up, updates or deletes by its key and does
// not find is reported as kNotFound (recognised with Is, also when wrapped).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "context/context.h"
#include "ledger/ledger.h"
#include "provider/catalog.h"
#include "provider/provider.h"
#include "store/orch.h"
#include "store/sql.h"
#include "store/workflow.h"
#include "task/orch.h"
#include "task/task.h"
#include "trail/trail.h"

namespace zek::store {

inline const Sentinel kNotFound{"store: not found"};
inline const Sentinel kSchemaNewer{"store: database schema is newer than this build"};
inline const Sentinel kMigrationModified{"store: applied migration was modified"};
inline const Sentinel kSnapshotVerification{"store: snapshot verification failed"};
inline const Sentinel kSnapshotNewer{"store: snapshot schema is newer than this build"};

// Projects, folders and tasks.
inline const Sentinel kDirPathEmpty{"store: directory path is empty"};
inline const Sentinel kDirAlreadyAdded{"store: directory already added to this project"};
inline const Sentinel kProjectNameEmpty{"store: project name is empty"};
inline const Sentinel kBudgetCapsNegative{"store: budget caps must be >= 0"};
inline const Sentinel kBadEgress{"store: bad egress value"};
inline const Sentinel kTaskTitleEmpty{"store: task title is empty"};
// Conversations.
inline const Sentinel kMessageWithoutTask{"store: message without task"};
// User models.
inline const Sentinel kModelIDRequired{"store: model id (real model name) is required"};
// Snippets.
inline const Sentinel kSnippetIncomplete{"store: snippet needs a title and a body"};

// The time text of every time the store writes: UTC, RFC 3339, exactly
// nine fraction digits and "Z", so that text order is time order.
std::string TimeText(Time t);
// A stored time text; an unparsable text reads as the zero time.
Time ParseTimeText(std::string_view s);

// One row of the audit log.
struct AuditRow {
  std::string At;
  std::string Event;
  std::string Subject;
  std::string Detail;
  bool operator==(const AuditRow&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("at", &AuditRow::At), json::F("event", &AuditRow::Event),
                      json::F("subject", &AuditRow::Subject), json::F("detail", &AuditRow::Detail)};
  }
};

// What a snapshot copy holds; also its metadata file (D + ".meta.json").
struct SnapshotMeta {
  int64_t SchemaVersion = 0;
  Time CreatedAt;
  int64_t Bytes = 0;
  std::string Integrity;
  std::string AppVersion;
  std::string Source;
  bool operator==(const SnapshotMeta&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("schemaVersion", &SnapshotMeta::SchemaVersion),
                      json::F("createdAt", &SnapshotMeta::CreatedAt),
                      json::F("bytes", &SnapshotMeta::Bytes),
                      json::F("integrity", &SnapshotMeta::Integrity),
                      json::F("appVersion", &SnapshotMeta::AppVersion),
                      json::F("source", &SnapshotMeta::Source)};
  }
};

// The note of one task.
struct Note {
  std::string TaskID;
  std::string Text;
  std::string UpdatedAt;  // the stored time text; empty when the task has no note
  bool operator==(const Note&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &Note::TaskID), json::F("text", &Note::Text),
                      json::F("updatedAt", &Note::UpdatedAt)};
  }
};

// A saved command or prompt, global (empty ProjectID) or for one project.
struct Snippet {
  std::string ID;
  std::string Title;
  std::string Body;
  std::string ProjectID;
  int64_t Order = 0;
  int64_t Uses = 0;
  std::string CreatedAt;  // stored time texts, passed on unparsed
  std::string UpdatedAt;
  bool operator==(const Snippet&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Snippet::ID),
                      json::F("title", &Snippet::Title),
                      json::F("body", &Snippet::Body),
                      json::F("projectId", &Snippet::ProjectID),
                      json::F("order", &Snippet::Order),
                      json::F("uses", &Snippet::Uses),
                      json::F("createdAt", &Snippet::CreatedAt),
                      json::F("updatedAt", &Snippet::UpdatedAt)};
  }
};

// Verifies an existing snapshot copy and compares it with its metadata file.
// On failure `measured` (when given) receives what was measured so far.
Result<SnapshotMeta> InspectSnapshot(const Ctx& ctx, const std::string& path, SnapshotMeta* measured = nullptr);

class Store {
 public:
  // Creates the folder (0700), opens the file (created 0600) and applies the
  // missing migrations. On failure nothing stays open.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status Close();
  // The path exactly as given to Open.
  const std::string& Path() const { return path_; }
  // The connection pool, for callers with statements of their own.
  sql::Pool& DB() { return *db_; }

  // "PRAGMA user_version".
  Result<int64_t> SchemaVersion(const Ctx& ctx);
  // The version of the last embedded migration; 0 when they fail to load.
  static int64_t LatestSchemaVersion();
  // The current instant in UTC.
  static Time Now();
  // A UUIDv7 text (v4 when the v7 source fails).
  static std::string NewID();

  // ---- settings and audit
  // The stored value, or `def` when the key has no row.
  Result<std::string> GetSetting(const Ctx& ctx, std::string_view key, std::string_view def);
  Status SetSetting(const Ctx& ctx, std::string_view key, std::string_view value);
  Status Audit(const Ctx& ctx, std::string_view event, std::string_view subject, std::string_view detail);
  // Newest first; a limit outside 1..1000 means 200.
  Result<json::List<AuditRow>> RecentAudit(const Ctx& ctx, int64_t limit);

  // ---- snapshots
  // A verified copy of the database at dest (0600) with its metadata file
  // beside it. Concurrent snapshots are serialised.
  Result<SnapshotMeta> Snapshot(const Ctx& ctx, const std::string& dest, std::string_view app_version);

  // ---- projects, folders and tasks
  Result<json::List<task::Project>> ListProjects(const Ctx& ctx);
  Result<task::Project> GetProject(const Ctx& ctx, std::string_view id);
  Result<json::List<task::ProjectDir>> ListProjectDirs(const Ctx& ctx, std::string_view project_id);
  Result<task::ProjectDir> GetProjectDir(const Ctx& ctx, std::string_view project_id, std::string_view dir_id);
  Result<task::ProjectDir> AddProjectDir(const Ctx& ctx, std::string_view project_id, std::string_view path,
                                         std::string_view label);
  Status RemoveProjectDir(const Ctx& ctx, std::string_view project_id, std::string_view dir_id);
  Result<task::Project> CreateProject(const Ctx& ctx, std::string_view name, std::string_view root,
                                      const provider::Binding& main);
  Result<task::Project> CreateProjectWithMode(const Ctx& ctx, std::string_view name, std::string_view root,
                                              const provider::Binding& main, std::string_view mode,
                                              std::string_view route, int64_t concurrency);
  Status SetProjectMainEngine(const Ctx& ctx, std::string_view id, const provider::Binding& main);
  Status SetProjectWorkMode(const Ctx& ctx, std::string_view id, std::string_view mode, std::string_view route,
                            int64_t concurrency, double budget_cap, double subtask_cap);
  Status SetProjectEgress(const Ctx& ctx, std::string_view id, std::string_view egress);
  // States without tasks are absent.
  Result<std::map<std::string, int64_t>> CountTasksByState(const Ctx& ctx, std::string_view project_id);
  Result<json::List<task::Task>> ListTasks(const Ctx& ctx, std::string_view project_id);
  Result<task::Task> GetTask(const Ctx& ctx, std::string_view id);
  Result<task::Task> CreateTask(const Ctx& ctx, std::string_view project_id, std::string_view title);
  Status SaveTask(const Ctx& ctx, const task::Task& t);
  // Deletes the task with everything that hangs on it, and writes the
  // "task.delete" audit row in the same transaction.
  Status DeleteTask(const Ctx& ctx, std::string_view id);

  // ---- conversation messages
  // Appends with the task's next sequence number.
  Result<context::Message> AppendMessage(const Ctx& ctx, context::Message m);
  Result<json::List<context::Message>> ListMessages(const Ctx& ctx, std::string_view task_id);
  Result<int64_t> CountMessages(const Ctx& ctx, std::string_view task_id);

  // ---- accounts and user models (lists without rows are null lists)
  Result<json::List<provider::Account>> ListAccounts(const Ctx& ctx);
  Result<provider::Account> GetAccount(const Ctx& ctx, std::string_view id);
  Result<provider::Account> UpsertAccount(const Ctx& ctx, provider::Account a);
  Status SetAccountModels(const Ctx& ctx, std::string_view id, std::string_view default_model,
                          std::string_view default_speed, const std::vector<std::string>& disabled);
  Status FinishAccountLogin(const Ctx& ctx, std::string_view id, std::string_view name, std::string_view plan,
                            std::string_view identity);
  Result<json::List<provider::Account>> PendingAccounts(const Ctx& ctx);
  Status SetAccountAuth(const Ctx& ctx, std::string_view id, const provider::Auth& auth);
  // Stores the already protected key text and its hint (two empty texts
  // forget the key).
  Status SetAccountSecret(const Ctx& ctx, std::string_view id, std::string_view protected_text, std::string_view hint);
  // The protected key text, empty when the account has none.
  Result<std::string> AccountSecret(const Ctx& ctx, std::string_view id);
  Status ReorderAccounts(const Ctx& ctx, const std::vector<std::string>& ids);
  Status DeleteAccount(const Ctx& ctx, std::string_view id);
  Result<json::List<provider::Model>> ListModels(const Ctx& ctx);
  Result<provider::Model> UpsertModel(const Ctx& ctx, provider::Model m);
  Status DeleteModel(const Ctx& ctx, std::string_view id);
  Status ReorderModels(const Ctx& ctx, const std::vector<std::string>& ids);

  // ---- notes and snippets
  Result<Note> GetNote(const Ctx& ctx, std::string_view task_id);
  // A blank text deletes the note.
  Result<Note> SetNote(const Ctx& ctx, std::string_view task_id, std::string_view text);
  // Global snippets and those of the project.
  Result<json::List<Snippet>> ListSnippets(const Ctx& ctx, std::string_view project_id);
  Result<Snippet> SaveSnippet(const Ctx& ctx, Snippet s);
  Status DeleteSnippet(const Ctx& ctx, std::string_view id);
  // Counts one use; an unknown id is no error.
  Status UseSnippet(const Ctx& ctx, std::string_view id);

  // ---- rounds and subtasks (lists without rows are empty lists)
  // A new round of the task in state "idle", numbered after its last one.
  Result<task::Run> CreateRun(const Ctx& ctx, std::string_view task_id, std::string_view route,
                              std::string_view prompt);
  Result<task::Run> GetRun(const Ctx& ctx, std::string_view id);
  // By seq, ascending.
  Result<json::List<task::Run>> ListRuns(const Ctx& ctx, std::string_view task_id);
  // The task's round with the highest seq.
  Result<task::Run> LatestRun(const Ctx& ctx, std::string_view task_id);
  // Every round not done, failed or cancelled, oldest first.
  Result<json::List<task::Run>> ActiveRuns(const Ctx& ctx);
  // Stores state, route, pause flag, plan, summary and failure.
  Status SaveRun(const Ctx& ctx, const task::Run& r);
  // Stores the items in order after the round's last subtask, each "queued"
  // with a new visible task in the round's project; all or nothing.
  Result<json::List<task::Subtask>> CreateSubtasks(const Ctx& ctx, std::string_view run_id,
                                                   std::vector<task::Subtask> items);
  Result<task::Subtask> GetSubtask(const Ctx& ctx, std::string_view id);
  // By seq, ascending.
  Result<json::List<task::Subtask>> ListSubtasks(const Ctx& ctx, std::string_view run_id);
  // Stores binding, channel, state, attempt and failure, and mirrors state
  // and binding onto the visible task, in one transaction.
  Status SaveSubtask(const Ctx& ctx, const task::Subtask& s);
  // Files an attempt's raw output once (the same text again succeeds, a
  // different one fails with kOutputImmutable) and archives it as the
  // subtask's latest output.
  Status PutSubtaskOutput(const Ctx& ctx, std::string_view subtask_id, int64_t attempt, std::string_view raw);
  // The subtask shown by a visible task.
  Result<task::Subtask> TaskExecution(const Ctx& ctx, std::string_view task_id);
  // The subtask's archived output.
  Result<ArchivedOutput> SubtaskOutput(const Ctx& ctx, std::string_view subtask_id);
  // What the running subtasks of the project's tasks hold.
  Result<M1Reservation> M1Reservations(const Ctx& ctx, std::string_view project_id, std::string_view task_id);

  // ---- trail and ledger
  // Appends with the task's next sequence number; no evidence becomes [].
  Result<trail::Entry> AppendTrail(const Ctx& ctx, trail::Entry e);
  // By seq, ascending.
  Result<json::List<trail::Entry>> ListTrail(const Ctx& ctx, std::string_view task_id);
  Result<trail::Entry> GetTrail(const Ctx& ctx, std::string_view id);
  Status SetTrailMilestone(const Ctx& ctx, std::string_view id, bool milestone);
  // Adds a line, or replaces the one line of its subtask (keeping its id).
  // The binding's speed is not kept.
  Result<ledger::Entry> RecordLedger(const Ctx& ctx, ledger::Entry e);
  // By created_at, then id.
  Result<json::List<ledger::Entry>> ListLedgerByTask(const Ctx& ctx, std::string_view task_id);
  Result<json::List<ledger::Entry>> ListLedgerByProject(const Ctx& ctx, std::string_view project_id);

  // ---- write proposals, arbitrations and write commits (write once: the
  // same content again succeeds, other content is refused)
  Status StageWriteProposal(const Ctx& ctx, std::string_view subtask_id, int64_t attempt,
                            const store::WriteProposal& p);
  Result<store::WriteProposal> WriteProposal(const Ctx& ctx, std::string_view subtask_id, int64_t attempt);
  Status SaveArbitration(const Ctx& ctx, std::string_view run_id, std::string_view input_hash, std::string_view raw);
  Result<ArbitrationRecord> Arbitration(const Ctx& ctx, std::string_view run_id);
  // Stores the group's commit as "prepared".
  Status PrepareWriteCommit(const Ctx& ctx, std::string_view run_id, std::string_view group_key,
                            const store::WriteCommit& c);
  Result<StoredCommit> WriteCommit(const Ctx& ctx, std::string_view run_id, std::string_view group_key);
  Status MarkWriteApplied(const Ctx& ctx, std::string_view run_id, std::string_view group_key);

  // ---- workbench workflows
  // The task's stored snapshot.
  Result<workflow::Snapshot> Workflow(const Ctx& ctx, std::string_view task_id);
  // State and scene of the stored snapshot, read without decoding it.
  Result<WorkflowInfo> WorkflowListInfo(const Ctx& ctx, std::string_view task_id);
  Result<std::string> WorkflowState(const Ctx& ctx, std::string_view task_id);
  // One change of a workflow, in one transaction: a request id already
  // carried out with the same fingerprint returns the current snapshot and
  // writes nothing; otherwise the expected revision must be the stored one
  // (0 for a task without workflow), the step changes the snapshot, and it
  // is stored as the next revision with its request, an event of `kind`,
  // and the task's state mirrored from the workflow's. Errors:
  // workflow::ErrInvalid (request id of 1..120 bytes, task id changed by the
  // step, snapshot JSON over 8 MiB), workflow::ErrConflict (request id reused
  // with another fingerprint, stale revision), kNotFound (no workflow and a
  // revision other than 0), the step's own error.
  Result<workflow::Snapshot> MutateWorkflow(const Ctx& ctx, std::string_view task_id, int64_t expected_revision,
                                            std::string_view request_id, std::string_view kind,
                                            std::string_view fingerprint, const WorkflowStep& step);
  // Events after revision `after`, by revision, at most 200.
  Result<json::List<WorkflowEvent>> WorkflowEvents(const Ctx& ctx, std::string_view task_id, int64_t after);
  // The tasks that have a workflow, in no particular order.
  Result<json::List<std::string>> WorkflowIDs(const Ctx& ctx);
  // The fingerprint of a request or of an action's input: the lower-case
  // hexadecimal SHA-256 of the value's canonical JSON.
  template <typename T>
  static std::string WorkflowFingerprint(const T& value) {
    return workflow::ResultHash(value);
  }
  // Starts an action once per id: a known id with the same fingerprint
  // gives the stored action, not started; with another fingerprint
  // workflow::ErrConflict (carrying the stored action: As<WorkflowAction>).
  // A new action of kind "model" when the task has `limit` model actions
  // already (in any state) fails with kCallLimit.
  Result<ActionStart> BeginWorkflowAction(const Ctx& ctx, std::string_view task_id, std::string_view action_id,
                                          std::string_view kind, std::string_view fingerprint, int64_t limit);
  // Finishes a running or unknown action with its state and receipt (JSON
  // of at most 1 MiB, else workflow::ErrInvalid); any other action, or none,
  // is workflow::ErrConflict.
  template <typename T>
  Status FinishWorkflowAction(const Ctx& ctx, std::string_view task_id, std::string_view action_id,
                              std::string_view state, const T& receipt) {
    return finishWorkflowAction(ctx, task_id, action_id, state, json::Write(receipt));
  }
  // By start time.
  Result<json::List<WorkflowAction>> WorkflowActions(const Ctx& ctx, std::string_view task_id);

 private:
  Store(std::string path, std::unique_ptr<sql::Pool> db) : path_(std::move(path)), db_(std::move(db)) {}
  // The time text of the current instant.
  static std::string now();
  Result<json::List<task::ProjectDir>> dirsOf(const Ctx& ctx, std::string_view project_id);
  Status reorder(const Ctx& ctx, std::string_view table, const std::vector<std::string>& ids);
  Result<json::List<ledger::Entry>> listLedger(const Ctx& ctx, std::string_view column, std::string_view id);
  Status finishWorkflowAction(const Ctx& ctx, std::string_view task_id, std::string_view action_id,
                              std::string_view state, std::string receipt);

  std::string path_;
  std::unique_ptr<sql::Pool> db_;
  // The sequence lock: held around every read-then-insert that allocates a
  // sequence number. Taken before a transaction begins, released after it
  // ends; never taken while holding a transaction, never twice.
  std::mutex seq_mu_;
};

}  // namespace zek::store
