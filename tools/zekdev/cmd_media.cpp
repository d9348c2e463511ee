// media identify, render, subtitles: the video scene's media package.
#include <map>
#include <string>
#include <tuple>

#include "base/json.h"
#include "cmd/options.h"
#include "media/media.h"
#include "zekdev.h"

namespace {

namespace json = zek::json;
namespace media = zek::media;
namespace wf = zek::workflow;

// Wants exactly one path and takes a snapshot of it under --root. Usage mistakes go out through
// Fail, errors of the media package through PrintError.
int Identify(zekdev::Args& a) {
  if (a.Positional().size() != 1) return zekdev::Fail("usage: media identify --root R PATH");
  auto m = media::Snapshot(a.Require("root"), a.Positional()[0]);
  if (!m) return zekdev::PrintError(m.error().Text());
  zekdev::PrintLine(json::Write(*m));
  return 0;
}

// Both halves arrive in one JSON object, because standard input is read only once per command.
struct RenderInput {
  wf::Scope Scope;
  wf::Video Plan;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("scope", &RenderInput::Scope), json::F("plan", &RenderInput::Plan)};
  }
};

// Renders with the programs found as the workbench finds them.
int Render(zekdev::Args& a) {
  RenderInput in;
  if (auto st = json::Read(zekdev::ReadStdin(), in); !st) return zekdev::Fail(st.error().Text());
  // Only the FFmpeg and FFprobe settings of the environment are used here; the scope and the plan
  // come from standard input.
  const auto env = zek::cmd::CoreOptionsFromEnv();
  auto rep = media::Available(env.FFmpeg, env.FFprobe)
                 .Render(zek::Ctx(), a.Require("root"), a.Require("out"), in.Scope, in.Plan);
  if (!rep) return zekdev::PrintError(rep.error().Text());
  zekdev::PrintLine(json::Write(*rep));
  return 0;
}

int Subtitles(zekdev::Args& a) {
  wf::Video plan;
  if (auto st = json::Read(zekdev::ReadStdin(), plan); !st) return zekdev::Fail(st.error().Text());
  // The text is wrapped in a one-key JSON object, so a subtitle file of many lines prints as a
  // single line with its line breaks escaped. --vtt switches the format.
  zekdev::PrintLine(json::Write(std::map<std::string, std::string>{{"text", media::Subtitles(plan, a.Has("vtt"))}}));
  return 0;
}

ZEKDEV_COMMAND("media identify", "--root R PATH", Identify);
ZEKDEV_COMMAND("media render", "--root R --out DIR < {\"scope\":{...},\"plan\":{...}}", Render);
ZEKDEV_COMMAND("media subtitles", "[--vtt] < plan.json", Subtitles, "vtt");

}  // namespace
