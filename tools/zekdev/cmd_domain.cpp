#include <vector>

#include "base/json.h"
#include "context/context.h"
#include "provider/catalog.h"
#include "zekdev.h"

namespace {

// The built-in catalog's models, one JSON object a line.
int Catalog(zekdev::Args&) {
  auto models = zek::provider::BuiltInCatalog().Models();
  if (!models) return zekdev::Fail(models.error().Text());
  for (const auto& m : *models) zekdev::PrintLine(zek::json::Write(m));
  return 0;
}

// A JSON array of messages on stdin; prints the conversation fingerprint.
int Fingerprint(zekdev::Args&) {
  auto msgs = zek::json::Decode<std::vector<zek::context::Message>>(zekdev::ReadStdin());
  if (!msgs) return zekdev::Fail(msgs.error().Text());
  zekdev::PrintLine(zek::context::Fingerprint(*msgs));
  return 0;
}

ZEKDEV_COMMAND("catalog", "", Catalog);
ZEKDEV_COMMAND("fingerprint", "< messages.json", Fingerprint);

}  // namespace
