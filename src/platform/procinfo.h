// What the process gates need to know about the processes of this machine,
// read from /proc: whether a process is alive, when it was created (a
// stamp that differs between two processes that were given the same id),
// its executable image, the parent of every process, and which processes
// hold the socket at the other end of a loopback TCP connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace zek::platform {

// A process that is running.
struct ProcessInfo {
  // The process's start time in clock ticks after boot: two processes that
  // carry the same id one after the other never share it.
  uint64_t Created = 0;
  // The full path of its executable image.
  std::string Image;
};

// Inspects a running process. Process id 0, a process that has ended (a
// zombie or a dead one), one whose image cannot be read (a kernel thread, a
// process of another user when this one may not look at it) and one that
// was replaced while it was read fail.
Result<ProcessInfo> InspectProcess(uint32_t pid);

// One process of a snapshot and its parent.
struct ProcPair {
  uint32_t pid = 0;
  uint32_t parent = 0;
};
// Every process of the machine with its parent, in the order /proc lists
// them. Processes that end while the snapshot is taken are left out.
Result<std::vector<ProcPair>> ProcessSnapshot();

// One end of a TCP connection: the address in its 16-byte form (IPv4 as
// ::ffff:a.b.c.d) and the port.
struct TcpEnd {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool IsV4() const;
};

// The processes that hold the socket whose own end is `self` and whose
// other end is `peer`, found in the kernel's TCP tables in the states
// established, FIN-wait-1, FIN-wait-2 and close-wait (an IPv4 end is
// sought in both tables, since a socket of either family can own it) and
// then among the open descriptors of every process. Empty when no such
// socket exists or no process that may be looked at holds it. A table over
// 16 MiB fails. tables_read, when given, counts the tables read.
Result<std::vector<uint32_t>> TcpSocketOwners(const TcpEnd& self, const TcpEnd& peer, int* tables_read = nullptr);

// The text of one kernel TCP table ("/proc/net/tcp" or "/proc/net/tcp6"),
// at most 16 MiB.
Result<std::string> ReadTcpTable(bool v6);

}  // namespace zek::platform
