// For the platform's own files and tests: the record of one child and how
// it is written, and the kill of what a recorded child left.
#pragma once

#include <string>
#include <string_view>

namespace zek::platform {

// What one record file holds: the child's tree mark, the boot it ran in
// and the child itself (the leader of its process group; 0 before it
// started) with its start in clock ticks after boot.
struct LeftRecord {
  std::string Mark;
  std::string Boot;
  int Leader = 0;
  unsigned long long LeaderStart = 0;
};
std::string FormatRecord(const LeftRecord& r);
// False when the text is no complete record.
bool ParseRecord(std::string_view text, LeftRecord& r);

// A record's file name: the program that wrote it (its process id and
// start), so that the records of a running program are known without
// reading them, then a name of its own.
struct RecordOwner {
  int Pid = 0;
  unsigned long long Start = 0;
};
std::string RecordName(const RecordOwner& owner, std::string_view id);
// False when the name is no record's.
bool ParseRecordName(std::string_view name, RecordOwner& owner);

// The id of the running boot ("" when it cannot be read).
std::string BootID();
// A process's start in clock ticks after boot; 0 when it is gone.
unsigned long long StartTicks(int pid);

// The record of one child while it may run: written before the child
// starts (with its mark), completed once it started (with its group), and
// removed when the value goes. Empty when children are not recorded or the
// record could not be written (logged): the child then starts unrecorded.
class ChildRecord {
 public:
  ChildRecord() = default;
  static ChildRecord Begin(const std::string& mark);
  void Started(int pid);
  ~ChildRecord();
  ChildRecord(ChildRecord&& o) noexcept;
  ChildRecord& operator=(ChildRecord&& o) noexcept;
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;

 private:
  std::string path_;
  LeftRecord rec_;
};

// Kills what the recorded child left (see EndLeftChildren) and waits a
// moment for it to be gone; the number of processes killed. The caller has
// made sure the record's program is gone.
int KillLeft(const LeftRecord& r);

}  // namespace zek::platform
