/*
 * Cleans label text and re-checks runs of audit events. A check walks the run once, compares each
 * event with its neighbour and with a hash recomputed from its content, and stops at the first
 * mismatch.
 */
#include "management/chain.h"

#include <re2/re2.h>

#include "base/codec.h"

namespace zek::management {

std::string label(std::string_view s) {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._:/-]{0,95}$");
  if (RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re)) return std::string(s);
  return "unknown";
}

std::string EventHash(const AuditEvent& e) {
  AuditEvent blank = e;
  // A hash cannot cover itself, so it is blanked in a copy; prevHash stays in and ties the event
  // to its predecessor.
  blank.hash.clear();
  return Sha256Hex(json::Write(blank));
}

zek::Status VerifyChain(std::span<const AuditEvent> events, std::optional<std::string_view> prev) {
  for (size_t i = 0; i < events.size(); ++i) {
    const AuditEvent& e = events[i];
    std::optional<std::string_view> want;
    if (i > 0) {
      if (e.seq != events[i - 1].seq + 1) {
        return Fail(NewError("audit chain: event {}: sequence number does not follow {}", e.seq, events[i - 1].seq));
      }
      want = events[i - 1].hash;
    } else if (e.seq == 1) {
      want = "";
    } else {
      want = prev;
    }
    // A run that starts past 1 with no prev given leaves want unset, so its first link goes
    // unchecked.
    if (want && e.prevHash != *want) {
      return Fail(NewError("audit chain: event {}: prevHash does not name the event before it", e.seq));
    }
    if (EventHash(e) != e.hash) return Fail(NewError("audit chain: event {}: hash does not match its content", e.seq));
  }
  return Ok();
}

}  // namespace zek::management
