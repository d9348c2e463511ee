// zekdev decision …: the decision model's configuration, one run of the
// model over a shortlist, the check of an answer, the accepted weights
// digest. Choices files hold a JSON list of {"id","description"}.
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "decision/decision.h"
#include "platform/files.h"
#include "zekdev.h"

namespace {

using namespace zek;

// Drives the decision model from the command line: it prints a configuration, runs the model over
// a shortlist, checks an answer read from stdin, or prints the expected weights digest. Choosing
// and checking both load their shortlist through ReadChoices and end in Print, which turns a trace
// into a JSON line or a failure into the exit status. Each step stops the command at its first
// error, so the model runs only after the configuration, choices and time limit have been read.
Result<std::vector<decision::Choice>> ReadChoices(const std::string& path) {
  std::string text = ZEK_TRY(platform::ReadFile(path));
  return json::Decode<std::vector<decision::Choice>>(text);
}

int Print(const Result<decision::Trace>& t) {
  if (!t) return zekdev::Fail(t.error().Text());
  zekdev::PrintLine(json::Write(*t));
  return 0;
}

int ReadConfigCmd(zekdev::Args& a) {
  if (a.Positional().size() != 1) return zekdev::Fail("usage: zekdev decision read-config FILE");
  auto c = decision::ReadConfig(a.Positional()[0]);
  if (!c) return zekdev::Fail(c.error().Text());
  zekdev::PrintLine(json::Write(*c));
  return 0;
}

int ChooseCmd(zekdev::Args& a) {
  auto c = decision::ReadConfig(a.Require("config"));
  if (!c) return zekdev::Fail(c.error().Text());
  auto choices = ReadChoices(a.Require("choices"));
  if (!choices) return zekdev::Fail(choices.error().Text());
  // Without --timeout the run gets decision::kRunLimit, the limit the decision code itself
  // defines.
  auto limit = a.GetDuration("timeout", decision::kRunLimit);
  if (!limit) return zekdev::Fail(limit.error().Text());
  return Print(c->Choose(Ctx(), a.Require("state"), *choices, *limit));
}

int CheckCmd(zekdev::Args& a) {
  auto choices = ReadChoices(a.Require("choices"));
  if (!choices) return zekdev::Fail(choices.error().Text());
  std::map<std::string, std::string> criteria;
  // The map is keyed by choice ID, so if two entries share an ID the later description replaces
  // the earlier one.
  for (const auto& c : *choices) criteria[c.ID] = c.Description;
  // Stdin is read only after the choices file has been decoded, so a bad file is reported without
  // waiting for an answer.
  return Print(decision::ValidateResponse(zekdev::ReadStdin(), criteria));
}

int DigestCmd(zekdev::Args&) {
  zekdev::PrintLine("{\"weightsSha256\":" + json::Write(std::string(decision::ExpectedWeightsDigest())) + "}");
  return 0;
}

ZEKDEV_COMMAND("decision read-config", "FILE", ReadConfigCmd);
ZEKDEV_COMMAND("decision choose", "--config FILE --state TEXT --choices FILE [--timeout D]", ChooseCmd);
ZEKDEV_COMMAND("decision check", "--choices FILE < answer.json", CheckCmd);
ZEKDEV_COMMAND("decision digest", "", DigestCmd);

}  // namespace
