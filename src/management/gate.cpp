// The policy gate: whether an engine call, or M1 work, may start now.
#include <algorithm>

#include "management/agent.h"

namespace zek::management {

// Takes no lock itself, so the caller must hold mu_. The first test that fails gives the code, so
// the order of the tests decides which refusal is reported.
zek::Status Agent::Check(bool m1, std::string_view vendor, std::string_view channel) const {
  // The end of the lease is already too late: a lease ending exactly now refuses.
  if (s_.Customer && Now().UnixMilli() >= identity_until_.load()) return Fail(kIdentityLoginRequired);
  if (!fixed_url_.empty() && !s_.URL.empty() && fixed_url_ != s_.URL) return Fail(kEndpointMismatch);
  if (s_.URL.empty()) return Ok();  // unmanaged
  if (s_.Status != "approved") return Fail(kNotApproved);
  if (fault_ == kStorageFailed.Text()) return Fail(kStorageFailed);
  // Running calls count as well, because each one will add an event when it ends.
  if (active_.size() + s_.Pending.size() >= kQueueLimit) return Fail(kReportQueueFull);
  // With revision 3 required, a policy at 2 refuses and one at 3 goes on to the rules below.
  if (s_.RequiredRevision > 0 && (!s_.Policy || s_.Policy->revision < s_.RequiredRevision)) {
    return Fail(kPolicyNotEffective);
  }
  if (!s_.Policy) return Ok();
  const Policy& p = *s_.Policy;
  if (m1 && p.workMode.m1Enabled && !*p.workMode.m1Enabled) return Fail(kPolicyM1Disabled);
  if (vendor.empty()) return Ok();
  const Policy::Vendor* rule = nullptr;
  if (p.vendors) {
    if (auto it = p.vendors->find(std::string(vendor)); it != p.vendors->end()) rule = &it->second;
  }
  if (rule == nullptr || !rule->allowed ||
      std::find(rule->channels.begin(), rule->channels.end(), channel) == rule->channels.end()) {
    return Fail(kPolicyProviderDenied);
  }
  if (p.workMode.maxConcurrency <= 0) return Ok();
  // The asking call is not in active_ yet: with a limit of 2, one running call admits it and two
  // refuse it.
  if (static_cast<int64_t>(active_.size()) < p.workMode.maxConcurrency) return Ok();
  return Fail(kPolicyConcurrencyLimit);
}

zek::Status Agent::CheckM1() {
  std::lock_guard l(mu_);
  return Check(true, "", "");
}

zek::Status Agent::CheckExecution(bool m1, std::string_view vendor, std::string_view channel) {
  std::lock_guard l(mu_);
  return Check(m1, vendor, channel);
}

zek::Status Agent::AppendEvent(std::string_view type, const std::string& data) {
  std::lock_guard l(mu_);
  return AppendEventLocked(type, data);
}

zek::Status Agent::AppendEventLocked(std::string_view type, const std::string& data) {
  AuditEvent e;
  // Bad JSON returns before the sequence number or hash moves, so it leaves no gap in the chain.
  if (!json::Compact(e.data.bytes, data)) return Fail(Error("management: event data is not JSON"));
  e.seq = s_.Seq + 1;
  e.at = Now().FormatRFC3339Nano();
  e.type = std::string(type);
  e.prevHash = s_.Hash;
  // Computed last, once prevHash has linked the event to the one before it.
  e.hash = EventHash(e);
  s_.Seq = e.seq;
  s_.Hash = e.hash;
  s_.Pending.push_back(std::move(e));
  return Persist();
}

}  // namespace zek::management
