// What a killed zek leaves running. A child's parent-death signal ends the
// child alone: what the child started is handed to init and runs on. So
// while a child may run, a record of it is kept in a folder of the data
// directory (its tree mark, its process group, the boot, and in the file's
// name the program that started it), and the next start ends whatever is
// left of it before anything runs again. A record is removed once its owner
// is done with the child (reaped, its tree killed where the owner kills it);
// one whose program is still running is never acted on, nor removed.
#pragma once

#include <string>

#include "base/error.h"

namespace zek::platform {

// Every child this process starts from now on (Process::Start, terminals,
// the later sweep of a finished tree) is recorded in `folder` (created
// 0700) until it is done with. Process-wide: the last folder set is the
// one. When the folder cannot be made nothing is recorded and the error
// says why; children start all the same. A record that cannot be written
// later is logged, and its child starts unrecorded.
Status RecordChildrenIn(const std::string& folder);
// Stops recording when `folder` is the one recorded in.
void StopRecordingChildrenIn(const std::string& folder);

// Ends what is left of every child recorded in `folder` by a program that
// is no longer running, waits a moment for it to be gone, and removes those
// records. A process is ended when it is this user's and carries the
// child's tree mark, or belongs to the child's process group while that
// group is provably the one recorded (the same boot, its leader gone or
// still the recorded process, the member started no earlier than the
// leader), or descends from one so found. A record of another boot is
// removed, nothing ended. Returns the number of processes ended.
int EndLeftChildren(const std::string& folder);

}  // namespace zek::platform
