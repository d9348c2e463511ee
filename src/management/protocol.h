// The bodies the agent and the management server exchange, members in the
// order they are written.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/time.h"
#include "management/chain.h"

namespace zek::management::protocol {

// The header names of the protocol.
inline constexpr std::string_view kSessionHeader = "X-VYR-Session";
inline constexpr std::string_view kVersionHeader = "X-ZEK-Version";
// Sent next to the session header in a customer's heartbeat, so the server can tell which node is
// speaking.
inline constexpr std::string_view kNodeHeader = "X-ZEK-Node";
// Lets a repeated enrolment find the node it already made. Logins go without it.
inline constexpr std::string_view kIdempotencyHeader = "Idempotency-Key";

// POST /nodes/register
struct RegisterRequest {
  std::string appVersion;
  std::string channel;  // "stable"
  std::string enrollment;
  std::string installationId;
  std::string product;  // "zek"
  // The codec works from this list, so a new member has to be added here as well as above.
  static constexpr auto JsonFields() {
    return std::tuple{
        json::F("appVersion", &RegisterRequest::appVersion), json::F("channel", &RegisterRequest::channel),
        json::F("enrollment", &RegisterRequest::enrollment),
        json::F("installationId", &RegisterRequest::installationId), json::F("product", &RegisterRequest::product)};
  }
  ZEK_JSON_CODEC(RegisterRequest);
};
struct RegisterReply {
  std::string nodeId;
  std::string nodeToken;
  std::string status;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("nodeId", &RegisterReply::nodeId), json::F("nodeToken", &RegisterReply::nodeToken),
                      json::F("status", &RegisterReply::status)};
  }
  ZEK_JSON_CODEC(RegisterReply);
};

// POST /identity/login
struct LoginRequest {
  // Travels in this request only; the agent's saved state must not contain it.
  std::string accessToken;
  std::string appVersion;
  // Survives sign-out and a new sign-in, although the node id changes each time.
  std::string installationId;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("accessToken", &LoginRequest::accessToken),
                      json::F("appVersion", &LoginRequest::appVersion),
                      json::F("installationId", &LoginRequest::installationId)};
  }
  ZEK_JSON_CODEC(LoginRequest);
};
// The agent refuses the sign-in when the node token, session token or person is missing, even if
// the status is 200.
struct LoginReply {
  std::string nodeId;
  std::string nodeToken;
  std::string sessionToken;
  std::string personId;
  // May be empty; the sign-in is still accepted.
  std::string email;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("nodeId", &LoginReply::nodeId), json::F("nodeToken", &LoginReply::nodeToken),
                      json::F("sessionToken", &LoginReply::sessionToken), json::F("personId", &LoginReply::personId),
                      json::F("email", &LoginReply::email)};
  }
  ZEK_JSON_CODEC(LoginReply);
};

// POST /identity/check
struct CheckReply {
  // Must be the person who signed in. Another one ends the lease and cancels running calls.
  std::string personId;
  // A point in time, not a length. The agent takes it only if it lies after now and at most 35 s
  // ahead: at 12:00:00, 12:00:35 is accepted and 12:00:36 is refused.
  Time validUntil;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("personId", &CheckReply::personId), json::F("validUntil", &CheckReply::validUntil)};
  }
  ZEK_JSON_CODEC(CheckReply);
};

// POST /nodes/<node>/heartbeat
struct Effective {
  int64_t manifestRevision = 0;
  int64_t policyRevision = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("manifestRevision", &Effective::manifestRevision),
                      json::F("policyRevision", &Effective::policyRevision)};
  }
  ZEK_JSON_CODEC(Effective);
};
struct HeartbeatRequest {
  std::string appVersion;
  // Plain text, so the sender has to format the time before the codec writes it.
  std::string at;
  bool busy = false;
  // Written as an object inside the body, for example
  // "effective":{"manifestRevision":0,"policyRevision":0}.
  Effective effective;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("appVersion", &HeartbeatRequest::appVersion), json::F("at", &HeartbeatRequest::at),
                      json::F("busy", &HeartbeatRequest::busy), json::F("effective", &HeartbeatRequest::effective)};
  }
  ZEK_JSON_CODEC(HeartbeatRequest);
};
struct HeartbeatReply {
  // The gate lets calls through only on "approved"; another word, such as "revoked", becomes the
  // node's state and refuses them.
  std::string nodeStatus;
  int64_t policyRevision = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("nodeStatus", &HeartbeatReply::nodeStatus),
                      json::F("policyRevision", &HeartbeatReply::policyRevision)};
  }
  ZEK_JSON_CODEC(HeartbeatReply);
};

// POST /nodes/<node>/policy/receipt
struct Receipt {
  std::string at;
  std::string reason;
  // Stays a number on the wire, and is written as 0 if the sender does not set it.
  int64_t revision = 0;
  std::string state;  // "effective" or "rejected"
  static constexpr auto JsonFields() {
    return std::tuple{json::F("at", &Receipt::at), json::F("reason", &Receipt::reason),
                      json::F("revision", &Receipt::revision), json::F("state", &Receipt::state)};
  }
  ZEK_JSON_CODEC(Receipt);
};

// POST /audit/events
struct AuditBatch {
  std::string batchId;
  // Each event carries its own sequence number and the hash of the one before, so the order in the
  // list matters.
  json::List<AuditEvent> events;
  std::string nodeId;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("batchId", &AuditBatch::batchId), json::F("events", &AuditBatch::events),
                      json::F("nodeId", &AuditBatch::nodeId)};
  }
  ZEK_JSON_CODEC(AuditBatch);
};
struct AuditReply {
  // The sequence number of the last event in the batch when all went well: events 4 to 6 are
  // answered with 6.
  int64_t lastSeq = 0;
  // Kept as plain JSON values, so entries of any shape can be read.
  json::List<json::Value> rejected;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("lastSeq", &AuditReply::lastSeq), json::F("rejected", &AuditReply::rejected)};
  }
  ZEK_JSON_CODEC(AuditReply);
};

// The body of an unsuccessful answer.
struct ErrorReply {
  // A short code such as "SESSION_INVALID". The agent's own code can come from the HTTP status
  // instead: that answer with 401 is reported as ZEK_MANAGEMENT_HTTP_401.
  std::string error;
  static constexpr auto JsonFields() { return std::tuple{json::F("error", &ErrorReply::error)}; }
  ZEK_JSON_CODEC(ErrorReply);
};

}  // namespace zek::management::protocol
