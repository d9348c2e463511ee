/*
 * Decodes the compiled-in compatibility document once, on first use, and hands out copies of the
 * kept set or of its error.
 */
#include "version/version.h"

#include <atomic>

namespace zek::version {

namespace {

std::atomic<int> g_loads{0};

struct Loaded {
  CompatSet set;
  Error err;
};

const Loaded& Load() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for a single
  // decode.
  static const Loaded loaded = [] {
    g_loads.fetch_add(1, std::memory_order_relaxed);
    Loaded l;
    if (auto st = json::Read(kCompatDocument, l.set); !st) l.err = st.error();
    return l;
  }();
  return loaded;
}

}  // namespace

Result<CompatSet> BuiltIn() {
  const Loaded& l = Load();
  if (l.err) return Fail(l.err);
  return l.set;
}

int LoadCount() { return g_loads.load(std::memory_order_relaxed); }

ZEK_JSON_CODEC_DEFINE(CompatSet)
ZEK_JSON_CODEC_DEFINE(Component)

}  // namespace zek::version
