// The audit event chain: each event carries the hash of the one before it
// and its own hash over its canonical JSON text with an empty hash member,
// so the server (or anyone holding the events) can re-check the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace zek::management {

// One audit event, members in this order.
struct AuditEvent {
  int64_t seq = 0;       // 1 for the first event of an installation
  std::string at;        // UTC, RFC 3339 with up to nine fraction digits
  std::string type;      // "runtime.call"
  std::string prevHash;  // the previous event's hash; empty for the first
  std::string hash;      // 64 lower-case hexadecimal digits
  json::Raw data;        // embedded byte for byte as written when the event was made
  bool operator==(const AuditEvent&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("seq", &AuditEvent::seq),   json::F("at", &AuditEvent::at),
                      json::F("type", &AuditEvent::type), json::F("prevHash", &AuditEvent::prevHash),
                      json::F("hash", &AuditEvent::hash), json::F("data", &AuditEvent::data)};
  }
};

inline constexpr std::string_view kEventRuntimeCall = "runtime.call";

// The data of a "runtime.call" event; members sorted by name.
struct CallData {
  std::optional<double> amount;  // with a tier of "official" or "local_est"
  std::optional<int64_t> cacheCreate;
  std::optional<int64_t> cacheRead;
  std::string callId;
  std::string channel;  // "subscription" or "api" (the policy's words)
  std::string costSource;
  std::optional<std::string> currency;  // with amount
  int64_t elapsedMs = 0;
  std::string failure;
  std::optional<int64_t> inputTokens;
  std::string mode;  // "M0" or "M1"
  std::string model;
  std::optional<int64_t> outputTokens;
  int64_t schema = 1;
  std::string status;  // "completed", "cancelled", "failed"
  bool usageKnown = false;
  std::string vendor;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("amount", &CallData::amount, json::kOmitEmpty),
                      json::F("cacheCreate", &CallData::cacheCreate, json::kOmitEmpty),
                      json::F("cacheRead", &CallData::cacheRead, json::kOmitEmpty),
                      json::F("callId", &CallData::callId),
                      json::F("channel", &CallData::channel),
                      json::F("costSource", &CallData::costSource),
                      json::F("currency", &CallData::currency, json::kOmitEmpty),
                      json::F("elapsedMs", &CallData::elapsedMs),
                      json::F("failure", &CallData::failure),
                      json::F("inputTokens", &CallData::inputTokens, json::kOmitEmpty),
                      json::F("mode", &CallData::mode),
                      json::F("model", &CallData::model),
                      json::F("outputTokens", &CallData::outputTokens, json::kOmitEmpty),
                      json::F("schema", &CallData::schema),
                      json::F("status", &CallData::status),
                      json::F("usageKnown", &CallData::usageKnown),
                      json::F("vendor", &CallData::vendor)};
  }
};

// The text itself when it is an ASCII letter or digit followed by at most 95
// letters, digits or ". _ : / -"; else "unknown".
std::string label(std::string_view s);

// The hash an event must carry: SHA-256 of its canonical text with an empty
// hash member.
std::string EventHash(const AuditEvent& e);

// Checks a run of consecutive events: dense sequence numbers, each prevHash
// naming the hash before it and each hash re-computed. The first event's
// prevHash must be empty when its sequence number is 1, else `prev` when
// that is known. The first fault is named ("audit chain: event 7: hash does
// not match its content").
zek::Status VerifyChain(std::span<const AuditEvent> events, std::optional<std::string_view> prev = std::nullopt);

}  // namespace zek::management
