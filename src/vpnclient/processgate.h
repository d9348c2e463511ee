// The process gate: which process owns the other end of an accepted
// loopback TCP connection, and does it hold a grant? A grant names a
// process by its id and its creation stamp, so that an id the system hands
// to a new process after the granted one ended never inherits the grant.
//
// mu guards the grant table only and is never held while /proc is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "vpnclient/errors.h"

namespace zek::vpnclient {

struct ProcessGrant {
  uint32_t PID = 0;
  uint64_t Created = 0;  // the process's creation stamp
  std::string Name;      // the last element of its image path
};

class ProcessGate {
 public:
  ProcessGate() = default;
  ProcessGate(const ProcessGate&) = delete;
  ProcessGate& operator=(const ProcessGate&) = delete;

  // Inspects the process and records a grant for it (replacing one of the
  // same id). kRequestDenied for id 0 and for a process that has ended or
  // cannot be inspected; the table is then unchanged.
  Result<ProcessGrant> Allow(uint32_t pid);
  void Revoke(uint32_t pid);
  void Clear();
  // A copy of every grant, in no fixed order.
  std::vector<ProcessGrant> Grants() const;

  // True when the connection's two ends are loopback TCP addresses and
  // every process holding the peer's socket holds a grant whose creation
  // stamp still matches. Never an error: whatever cannot be found out
  // refuses.
  bool Authorize(const net::Conn& conn) const;

  // Kernel TCP tables read so far (a refused peer that is not on loopback
  // reads none).
  int TablesRead() const { return tables_read_.load(); }

 private:
  friend struct ProcessGateTestPeer;
  mutable std::mutex mu_;
  std::map<uint32_t, ProcessGrant> grants_;
  mutable std::atomic<int> tables_read_{0};
};

// The process's id, creation stamp and image name; kRequestDenied when it
// cannot be inspected.
Result<ProcessGrant> InspectProcess(uint32_t pid);
// The processes that hold the socket at the other end of the connection;
// kRequestDenied unless both ends are loopback TCP addresses and at least
// one holder is found.
Result<std::vector<uint32_t>> SocketOwner(const net::Conn& conn, int* tables_read = nullptr);

}  // namespace zek::vpnclient
