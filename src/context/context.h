// Conversation messages of a task: typed content blocks, the producing
// engine, token usage; the plain-text view and the conversation fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "provider/provider.h"

namespace zek::context {

using Role = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleSystem = "system";

using BlockKind = std::string;
inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockCode = "code";
inline constexpr std::string_view kBlockToolResult = "tool_result";

struct Block {
  BlockKind Kind;
  std::string Text;
  std::string Lang;
  std::string Name;
  bool Portable = false;
  bool operator==(const Block&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("kind", &Block::Kind), json::F("text", &Block::Text, json::kOmitEmpty),
                      json::F("lang", &Block::Lang, json::kOmitEmpty), json::F("name", &Block::Name, json::kOmitEmpty),
                      json::F("portable", &Block::Portable)};
  }
  ZEK_JSON_CODEC(Block);
};

// Which engine produced a message.
struct Origin {
  provider::Vendor Vendor;
  std::string Model;
  provider::Speed Speed;
  std::string AccountID;
  provider::Channel Channel;
  bool operator==(const Origin&) const = default;

  // Vendor, model, speed and account id; the channel is dropped.
  provider::Binding Binding() const { return provider::Binding{Vendor, Model, Speed, AccountID}; }

  static constexpr auto JsonFields() {
    return std::tuple{json::F("vendor", &Origin::Vendor), json::F("model", &Origin::Model),
                      json::F("speed", &Origin::Speed), json::F("accountId", &Origin::AccountID),
                      json::F("channel", &Origin::Channel)};
  }
  ZEK_JSON_CODEC(Origin);
};

// The tokens of one reply.
struct Usage {
  bool Known = false;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheRead = 0;
  int64_t CacheCreate = 0;
  bool operator==(const Usage&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("known", &Usage::Known), json::F("inputTokens", &Usage::InputTokens),
                      json::F("outputTokens", &Usage::OutputTokens), json::F("cacheRead", &Usage::CacheRead),
                      json::F("cacheCreate", &Usage::CacheCreate)};
  }
  ZEK_JSON_CODEC(Usage);
};

struct Message {
  std::string ID;
  std::string TaskID;
  int64_t Seq = 0;
  context::Role Role;
  json::List<Block> Blocks;
  context::Origin Origin;
  context::Usage Usage;
  Time CreatedAt;
  bool operator==(const Message&) const = default;

  // The text, code and tool-result blocks joined by line feeds.
  std::string PlainText() const;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Message::ID),         json::F("taskId", &Message::TaskID),
                      json::F("seq", &Message::Seq),       json::F("role", &Message::Role),
                      json::F("blocks", &Message::Blocks), json::F("origin", &Message::Origin),
                      json::F("usage", &Message::Usage),   json::F("createdAt", &Message::CreatedAt)};
  }
  ZEK_JSON_CODEC(Message);
};

// SHA-256 (lower-case hex) over each message's {"r":role,"b":blocks} line:
// only roles and blocks count.
std::string Fingerprint(const std::vector<Message>& messages);

}  // namespace zek::context
