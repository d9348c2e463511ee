/*
 * Finds the processes behind the far end of a loopback TCP connection and checks them against a
 * table of grants. Authorize turns the connection's two addresses into kernel table ends, gets the
 * ids that hold the peer's socket, and compares each id's current creation stamp with the one
 * Allow stored. Both stamps come from InspectProcess, and a step that fails ends in a refusal.
 */
#include "vpnclient/processgate.h"

#include <charconv>

#include "net/url.h"
#include "platform/procinfo.h"

namespace zek::vpnclient {
namespace {

// "ip:port" of a loopback end, in the table's form.
std::optional<platform::TcpEnd> LoopbackEnd(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return std::nullopt;
  auto ip = net::ParseIP(hp->first);
  if (!ip || !ip->IsLoopback()) return std::nullopt;
  uint16_t port = 0;
  const std::string& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The whole text must be a port: "80x" stops before the end, "70000" overflows uint16_t, and 0
  // is refused.
  if (ec != std::errc() || end != p.data() + p.size() || port == 0) return std::nullopt;
  platform::TcpEnd e;
  e.addr = ip->bytes;
  e.port = port;
  return e;
}

std::string LastElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<ProcessGrant> InspectProcess(uint32_t pid) {
  auto info = platform::InspectProcess(pid);
  if (!info) return Fail(kRequestDenied);
  return ProcessGrant{pid, info->Created, LastElement(info->Image)};
}

Result<std::vector<uint32_t>> SocketOwner(const net::Conn& conn, int* tables_read) {
  // Only a TCP connection over loopback is looked up (a connection without
  // a socket of its own, such as a tunnel, has no owner here).
  if (conn.Fd() < 0) return Fail(kRequestDenied);
  auto self = LoopbackEnd(conn.LocalAddr());
  auto peer = LoopbackEnd(conn.RemoteAddr());
  if (!self || !peer) return Fail(kRequestDenied);
  // The peer's socket has the peer's end as its own.
  auto owners = platform::TcpSocketOwners(*peer, *self, tables_read);
  if (!owners || owners->empty()) return Fail(kRequestDenied);
  return std::move(*owners);
}

Result<ProcessGrant> ProcessGate::Allow(uint32_t pid) {
  auto g = ZEK_TRY(InspectProcess(pid));
  std::lock_guard lk(mu_);
  grants_[pid] = g;
  return g;
}

void ProcessGate::Revoke(uint32_t pid) {
  std::lock_guard lk(mu_);
  grants_.erase(pid);
}

void ProcessGate::Clear() {
  std::lock_guard lk(mu_);
  grants_.clear();
}

std::vector<ProcessGrant> ProcessGate::Grants() const {
  std::lock_guard lk(mu_);
  std::vector<ProcessGrant> out;
  for (const auto& [pid, g] : grants_) out.push_back(g);
  return out;
}

bool ProcessGate::Authorize(const net::Conn& conn) const {
  int reads = 0;
  auto owners = SocketOwner(conn, &reads);
  // Counted before the result is checked, so that a refused lookup still adds the tables it read.
  tables_read_ += reads;
  if (!owners) return false;
  for (uint32_t pid : *owners) {
    // A socket can be shared, as after a fork, so one holder without a grant refuses the
    // connection. The stamp is copied out so that mu is free again before the process is
    // inspected.
    uint64_t created = 0;
    {
      std::lock_guard lk(mu_);
      auto it = grants_.find(pid);
      if (it == grants_.end()) return false;
      created = it->second.Created;
    }
    auto now = InspectProcess(pid);
    if (!now || now->Created != created) return false;
  }
  return true;
}

}  // namespace zek::vpnclient
