// Media of the video scene: identifying and fingerprinting a project's image
// and video files, rendering a video plan with ffmpeg into a silent
// 1280x720, 25 frames per second H.264 MP4 (checked with ffprobe, a full
// decode and three still frames), and the plan's subtitles.
//
// ffmpeg and ffprobe run through the hash-pinned command runner, pinned to
// the executable as read just before each run. Media files are opened beneath
// the project root without following links, checked against the hash the
// user authorised, and streamed, never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "workflow/workflow.h"

namespace zek::media {

inline const Sentinel ErrRendererRequired{"P2_RENDERER_REQUIRED"};  // ffmpeg or ffprobe missing
inline const Sentinel ErrFormat{"P2_MEDIA_FORMAT"};                 // not PNG, JPEG, MP4/QuickTime or Matroska/WebM
inline const Sentinel ErrChanged{"P2_MEDIA_CHANGED"};               // changed, vanished or not copied faithfully
inline const Sentinel ErrRange{"P2_MEDIA_RANGE"};                   // a cut beyond the end of its video
inline const Sentinel ErrProbe{"P2_MEDIA_PROBE"};                   // ffprobe failed or gave no positive duration
inline const Sentinel ErrRenderFailed{"P2_RENDER_FAILED"};          // a clip or the join failed (also cancelled)
inline const Sentinel ErrRenderVerify{"P2_RENDER_VERIFY"};          // the video failed its checks

inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kVideo = "video";

inline constexpr int64_t kMinMediaBytes = 8;
inline constexpr int64_t kMaxMediaBytes = int64_t{128} << 20;
inline constexpr int64_t kMaxImageSide = 8192;
inline constexpr size_t kMaxSegments = 24;
inline constexpr double kMaxSegmentSeconds = 120;
inline constexpr double kMaxTotalSeconds = 300;

// The check of a rendered video, stored as the render's receipt.
struct Report {
  double Duration = 0;  // seconds, as ffprobe reports the final video
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Codec;
  bool Silent = false;   // no audio stream
  bool Decoded = false;  // the full decode succeeded
  json::List<std::string> Frames;
  std::string Version;  // first line of ffmpeg's version text
  static constexpr auto JsonFields() {
    return std::tuple{json::F("duration", &Report::Duration), json::F("width", &Report::Width),
                      json::F("height", &Report::Height),     json::F("codec", &Report::Codec),
                      json::F("silent", &Report::Silent),     json::F("decoded", &Report::Decoded),
                      json::F("frames", &Report::Frames),     json::F("version", &Report::Version)};
  }
  ZEK_JSON_CODEC(Report);
};

struct Renderer {
  std::string FFmpeg;
  std::string FFprobe;

  // Both programs exist and neither is a folder.
  bool Ready() const;

  // Renders the plan from the scope's media into `out` (created 0700):
  // asset copies "asset-<k><ext>", clips "clip-NN.mp4", "clips.txt",
  // "video.mp4" and "frame-0.png" to "frame-2.png". Errors: the sentinels
  // above, workflow::ErrInvalid for a bad plan, file errors.
  Result<Report> Render(const Ctx& ctx, const std::string& root, const std::string& out, const workflow::Scope& scope,
                        const workflow::Video& plan) const;
};

// The programs to use: `ffmpeg` and `ffprobe` each when not empty; else
// runtime/ffmpeg/bin beside the executable when the program is there; else
// the system's /usr/bin.
Renderer Available(std::string_view ffmpeg = {}, std::string_view ffprobe = {});

// Identifies and fingerprints the media file at rel beneath root: a PNG or
// JPEG image of 1 to 8192 pixels a side, or an MP4/QuickTime or
// Matroska/WebM video, of 8 bytes to 128 MiB. Errors: workflow::ErrInvalid,
// ErrFormat, file errors (a link or a missing file).
Result<workflow::Media> Snapshot(const std::string& root, std::string_view rel);

// The plan's captions as SubRip, or WebVTT when `vtt`.
std::string Subtitles(const workflow::Video& plan, bool vtt);

}  // namespace zek::media
