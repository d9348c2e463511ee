#include "platform/leftover.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/leftover_internal.h"
#include "platform/oserror.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace zek::platform {

namespace {

constexpr std::string_view kRecordSuffix = ".child";

std::mutex g_mu;
std::string g_folder;  // guarded by g_mu

std::string RecordFolder() {
  std::lock_guard l(g_mu);
  return g_folder;
}

// Writes the whole text at the start of the file in one call. A later text
// of a record is never shorter than the one before (only the leader's
// numbers grow from 0), so nothing needs cutting off. A record need not
// outlive the machine (its processes do not): nothing is flushed. The
// errno of the failure, else 0.
int WriteRecord(const std::string& path, const std::string& text, bool create) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  OwnedFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid()) return errno;
  ssize_t n;
  do {
    n = ::pwrite(fd.get(), text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return n == static_cast<ssize_t>(text.size()) ? 0 : ENOSPC;
}

// Whether the process runs now and is the one that started at `start`.
bool Running(int pid, unsigned long long start) {
  ProcStat st;
  return pid > 0 && ReadStat(pid, st) && st.state != 'Z' && st.state != 'X' && st.start == start;
}

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string FormatRecord(const LeftRecord& r) {
  return fmt::format("mark {}\nboot {}\nleader {} {}\n", r.Mark, r.Boot, r.Leader, r.LeaderStart);
}

bool ParseRecord(std::string_view text, LeftRecord& r) {
  r = LeftRecord{};
  for (auto line : text::Split(text, "\n")) {
    auto f = text::Fields(line);
    if (f.size() == 2 && f[0] == "mark") r.Mark = f[1];
    if (f.size() == 2 && f[0] == "boot") r.Boot = f[1];
    // Written once the child started; a record without it names the mark
    // alone.
    if (f.size() == 3 && f[0] == "leader" &&
        !(ParseNumber(f[1], r.Leader) && ParseNumber(f[2], r.LeaderStart) && r.Leader >= 0)) {
      r.Leader = 0;
      r.LeaderStart = 0;
    }
  }
  return !r.Mark.empty() && !r.Boot.empty();
}

std::string RecordName(const RecordOwner& owner, std::string_view id) {
  return fmt::format("{}-{}-{}{}", owner.Pid, owner.Start, id, kRecordSuffix);
}

bool ParseRecordName(std::string_view name, RecordOwner& owner) {
  if (!name.ends_with(kRecordSuffix)) return false;
  auto parts = text::Split(name.substr(0, name.size() - kRecordSuffix.size()), "-");
  return parts.size() == 3 && ParseNumber(parts[0], owner.Pid) && owner.Pid > 0 && ParseNumber(parts[1], owner.Start) &&
         !parts[2].empty();
}

std::string BootID() {
  std::string s;
  if (!ReadSmallFile("/proc/sys/kernel/random/boot_id", s, 128)) return "";
  return std::string(text::TrimSpace(s));
}

unsigned long long StartTicks(int pid) {
  ProcStat st;
  return ReadStat(pid, st) ? st.start : 0;
}

ChildRecord ChildRecord::Begin(const std::string& mark) {
  ChildRecord c;
  const std::string folder = RecordFolder();
  if (folder.empty() || mark.empty()) return c;
  // A child whose record cannot be written starts all the same: only a
  // kill of zek would show the difference.
  c.rec_.Mark = mark;
  c.rec_.Boot = BootID();
  if (c.rec_.Boot.empty()) {
    Log("processes: a child starts unrecorded: the boot id cannot be read");
    return c;
  }
  const int self = ::getpid();
  std::string path = folder + "/" + RecordName({self, StartTicks(self)}, NewTreeMark());
  if (int err = WriteRecord(path, FormatRecord(c.rec_), true); err != 0) {
    Logf("processes: a child starts unrecorded: {}", PathError("write", path, err).Text());
    if (err != EEXIST) ::unlink(path.c_str());  // written in part
    return c;
  }
  c.path_ = std::move(path);
  return c;
}

void ChildRecord::Started(int pid) {
  if (path_.empty()) return;
  rec_.Leader = pid;
  rec_.LeaderStart = StartTicks(pid);
  // Left as it was, the record still names the mark.
  if (int err = WriteRecord(path_, FormatRecord(rec_), false); err != 0) {
    Logf("processes: the group of a child is unrecorded: {}", PathError("write", path_, err).Text());
  }
}

ChildRecord::~ChildRecord() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

ChildRecord::ChildRecord(ChildRecord&& o) noexcept : path_(std::exchange(o.path_, {})), rec_(std::move(o.rec_)) {}

ChildRecord& ChildRecord::operator=(ChildRecord&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(o.path_, {});
    rec_ = std::move(o.rec_);
  }
  return *this;
}

Status RecordChildrenIn(const std::string& folder) {
  if (!folder.empty()) ZEK_TRY(MakeDirs(folder, 0700));
  std::lock_guard l(g_mu);
  g_folder = folder;
  return Ok();
}

void StopRecordingChildrenIn(const std::string& folder) {
  std::lock_guard l(g_mu);
  if (g_folder == folder) g_folder.clear();
}

int EndLeftChildren(const std::string& folder) {
  const std::string boot = BootID();
  if (boot.empty()) return 0;  // nothing can be told apart
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    Cleanup close_dir([d] { ::closedir(d); });
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  }
  int ended = 0;
  for (const auto& n : names) {
    RecordOwner owner;
    // The records of a program that still runs are its own; a name that
    // is no record's is left alone.
    if (!ParseRecordName(n, owner) || Running(owner.Pid, owner.Start)) continue;
    const std::string path = folder + "/" + n;
    std::string text;
    if (!ReadSmallFile(path, text, 4096)) continue;
    // A record cut short by the kill named no child that had started.
    LeftRecord r;
    if (ParseRecord(text, r) && r.Boot == boot) ended += KillLeft(r);  // after a reboot nothing is left
    ::unlink(path.c_str());
  }
  return ended;
}

}  // namespace zek::platform
