/*
 * Stores an error as a chain of shared nodes, each holding a text and its cause; a null node means
 * no error. Copies share nodes, and wrapping adds a node in front, so searches for a sentinel or a
 * payload walk from the outermost error inwards.
 */
#include "base/error.h"

namespace zek {

struct Error::Node {
  std::string text;
  Error cause;
  const Sentinel* sentinel = nullptr;
  std::shared_ptr<const void> payload;
  const std::type_info* type = nullptr;

  Node(std::string t, Error c, const Sentinel* s, std::shared_ptr<const void> p, const std::type_info* ty)
      : text(std::move(t)), cause(std::move(c)), sentinel(s), payload(std::move(p)), type(ty) {}
  // A long chain of causes is released one node at a time, not by recursion.
  ~Node() {
    std::shared_ptr<const Node> next = std::move(cause.node_);
    // Stops at a node that someone else still holds, as the rest of the chain belongs to that
    // owner too.
    while (next && next.use_count() == 1) {
      // The cause is moved out first, so the node's own destructor finds nothing left to release.
      std::shared_ptr<const Node> after = std::move(const_cast<Node&>(*next).cause.node_);
      next = std::move(after);
    }
  }
};

Error::Error(std::string text) : node_(std::make_shared<Node>(std::move(text), Error(), nullptr, nullptr, nullptr)) {}

// The text is copied, but the address is what identifies the sentinel.
Error::Error(const Sentinel& s) : node_(std::make_shared<Node>(std::string(s.Text()), Error(), &s, nullptr, nullptr)) {}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

const Sentinel* Error::SentinelOf() const { return node_ ? node_->sentinel : nullptr; }

Error Error::WithCause(std::string text, Error cause) {
  Error e;
  e.node_ = std::make_shared<Node>(std::move(text), std::move(cause), nullptr, nullptr, nullptr);
  return e;
}

Error Error::MakeTyped(std::string text, Error cause, std::shared_ptr<const void> payload, const std::type_info* type) {
  Error e;
  e.node_ = std::make_shared<Node>(std::move(text), std::move(cause), nullptr, std::move(payload), type);
  return e;
}

const void* Error::FindPayload(const std::type_info& type) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    // The outermost match wins. The pointer is valid only while some error holds that node or its
    // payload.
    if (n->type != nullptr && *n->type == type) return n->payload.get();
  }
  return nullptr;
}

bool Is(const Error& err, const Sentinel& s) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.SentinelOf() == &s) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  // Wrapping no error stays no error; otherwise "load" around "store: not found" reads "load:
  // store: not found".
  if (!cause) return cause;
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error::WithCause(std::move(text), cause);
}

}  // namespace zek
