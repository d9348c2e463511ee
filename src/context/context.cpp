/*
 * Flattens a message's blocks to plain text, and hashes a conversation's roles and blocks by
 * feeding SHA-256 one JSON line per message.
 */
#include "context/context.h"

#include "base/codec.h"

namespace zek::context {

std::string Message::PlainText() const {
  std::string out;
  for (const auto& b : Blocks) {
    if (b.Kind != kBlockText && b.Kind != kBlockCode && b.Kind != kBlockToolResult) continue;
    // Looks at the text so far, not the index: an empty first block adds no line feed, an empty
    // one after text does.
    if (!out.empty()) out.push_back('\n');
    out += b.Text;
  }
  return out;
}

std::string Fingerprint(const std::vector<Message>& messages) {
  Sha256 h;
  std::string line;
  for (const auto& m : messages) {
    line.clear();
    json::Writer w(line);
    w.Raw("{\"r\":");
    w.String(m.Role);
    w.Raw(",\"b\":");
    if (m.Blocks.empty()) {
      w.Raw("[]");  // never null
    } else {
      json::WriteValue(w, m.Blocks);
    }
    w.Raw("}\n");
    h.Update(line);
  }
  return h.HexSum();
}

ZEK_JSON_CODEC_DEFINE(Block)
ZEK_JSON_CODEC_DEFINE(Message)
ZEK_JSON_CODEC_DEFINE(Origin)
ZEK_JSON_CODEC_DEFINE(Usage)

}  // namespace zek::context
