// The renderer: locating ffmpeg and ffprobe, cutting one clip per segment,
// joining them without re-encoding, verifying the result; and subtitles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "media/internal.h"
#include "platform/command.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "provider/env.h"

namespace zek::media {
namespace {

// The limit for one ffmpeg run, not for a whole render: each clip, the join, the check decode and
// each still has its own 600 seconds.
constexpr int64_t kFFmpegTimeoutSec = 600;
constexpr int64_t kFFprobeTimeoutSec = 30;
// Seconds a cut may run past the reported end of its source. A cut ending at 15 passes against a
// source of 14.96 (limit 15.01) and fails against 14.9 (limit 14.95).
constexpr double kRangeTolerance = 0.05;
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Arguments every ffmpeg run of a clip and of the join starts with.
const std::vector<std::string> kQuiet = {"-hide_banner", "-loglevel",           "error",    "-nostdin",
                                         "-y",           "-protocol_whitelist", "file,pipe"};

// ffprobe's JSON, as far as it is read.
struct ProbeStream {
  std::string CodecType;
  std::string CodecName;
  int64_t Width = 0;
  int64_t Height = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("codec_type", &ProbeStream::CodecType), json::F("codec_name", &ProbeStream::CodecName),
                      json::F("width", &ProbeStream::Width), json::F("height", &ProbeStream::Height)};
  }
};
struct ProbeFormat {
  // Kept as text because ffprobe writes the duration as a JSON string; Job::Probe turns it into a
  // number.
  std::string Duration;
  static constexpr auto JsonFields() { return std::tuple{json::F("duration", &ProbeFormat::Duration)}; }
};
struct ProbeOutput {
  json::List<ProbeStream> Streams;
  ProbeFormat Format;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("streams", &ProbeOutput::Streams), json::F("format", &ProbeOutput::Format)};
  }
};

std::string G(double v) { return FormatFloatG(v); }

// The program named, else its default place: beside the executable, else
// the system's.
std::string Locate(std::string_view named, const char* name) {
  // A named path is taken as it stands, even if nothing is there; Ready finds that out when a
  // render begins.
  if (!named.empty()) return std::string(named);
  char exe[PATH_MAX + 1];
  // readlink writes no terminating NUL, so the result is bounded by n below.
  ssize_t n = ::readlink("/proc/self/exe", exe, PATH_MAX);
  if (n > 0) {
    std::string beside = platform::DirOf(std::string_view(exe, static_cast<size_t>(n))) + "/runtime/ffmpeg/bin/" + name;
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0) return beside;
  }
  return std::string("/usr/bin/") + name;
}

// Follows links and accepts whatever exists and is not a directory. The execute bit is not looked
// at, so a file without it fails only when it is run.
bool IsProgram(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Creates (or truncates) a file the renderer writes itself, mode 0600.
Result<platform::OwnedFd> CreateOutput(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last element is a symbolic link, so a link left in the
  // output folder cannot send the write elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return Fail(platform::PathError("open", path, errno));
  platform::OwnedFd out(fd);
  // The mode given to open is cut by the umask and ignored for a file that already exists; this
  // sets 0600 in both cases.
  if (::fchmod(fd, kFileMode) != 0) return Fail(platform::PathError("chmod", path, errno));
  return out;
}

// From the last "." of the path's last element to the end ("" without one).
std::string_view Extension(std::string_view path) {
  // The directory part is dropped first, so a dot in a folder name does not count: "a.b/c" has no
  // extension, "media/odd.png" has ".png".
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// SubRip and WebVTT time stamp: hh:mm:ss then the separator and milliseconds.
std::string Stamp(char sep, double seconds) {
  // Rounded once to whole milliseconds before the split, so a carry reaches every field: 59.9996
  // becomes 60000 ms and prints as 00:01:00,000, not as 59 seconds and 1000 ms.
  long long ms = std::llround(seconds * 1000);
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, sep, ms % 1000);
}

// A caption as one cue's text: "-->" would end the timing line, and an empty
// line would end the cue.
std::string CueText(std::string_view caption) {
  std::string arrows;
  for (size_t i = 0; i < caption.size();) {
    // Tried at each byte, so a longer run of dashes is caught too: "--->" becomes "-→".
    if (caption.compare(i, 3, "-->") == 0) {
      arrows += "→";
      i += 3;
    } else {
      arrows += caption[i++];
    }
  }
  std::string out;
  for (size_t i = 0; i < arrows.size(); ++i) {
    char c = arrows[i];
    if (c == '\r') {  // CR LF and a lone CR end a line too
      if (i + 1 < arrows.size() && arrows[i + 1] == '\n') ++i;
      c = '\n';
    }
    // Drops leading line breaks and the second of two in a row: "a\r\n\r\nb" comes out as "a\nb".
    // A caption of nothing but line breaks ends up empty.
    if (c == '\n' && (out.empty() || out.back() == '\n')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The tools and the output folder of one render. It holds references to the renderer and the
// context, so both must outlive it; Render keeps it as a local.
class Job {
 public:
  Job(const Renderer& r, const Ctx& ctx, std::string out) : r_(r), ctx_(ctx), out_(std::move(out)) {}

  // ffmpeg pinned to its executable as read now; its combined output.
  Result<std::string> Run(const std::vector<std::string>& args) const {
    auto hash = ZEK_TRY(platform::ExecutableHash(r_.FFmpeg));
    auto o = platform::RunCommand(ctx_, out_, r_.FFmpeg, args, provider::CleanEnviron(), kFFmpegTimeoutSec, hash);
    if (o.Err) return Fail(o.Err);
    return std::move(o.Output);
  }

  // The duration, size, codec and silence ffprobe reports for a file.
  Result<Report> Probe(const std::string& path) const {
    auto hash = ZEK_TRY(platform::ExecutableHash(r_.FFprobe));
    auto o = platform::RunCommand(
        ctx_, "", r_.FFprobe,
        {"-v", "error", "-protocol_whitelist", "file,pipe", "-show_streams", "-show_format", "-of", "json", path},
        provider::CleanEnviron(), kFFprobeTimeoutSec, hash);
    // Any failure to run ffprobe becomes ErrProbe and the cause is dropped, whereas output that
    // cannot be read as the expected JSON is ErrInvalid.
    if (o.Err) return Fail(ErrProbe);
    ProbeOutput p;
    if (!json::Read(o.Output, p)) return Fail(workflow::ErrInvalid);
    const std::string& text = p.Format.Duration;
    double duration = 0;
    // The whole text must be a number, so an empty duration or "N/A" is refused. from_chars also
    // accepts "inf" and "nan", hence the isfinite test.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), duration);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(duration) || duration <= 0) {
      return Fail(ErrProbe);
    }
    // Silent until an audio stream turns up. With several video streams the last one sets the size
    // and codec.
    Report rep{.Duration = duration, .Silent = true};
    for (const auto& s : p.Streams) {
      if (s.CodecType == "video") {
        rep.Width = s.Width;
        rep.Height = s.Height;
        rep.Codec = s.CodecName;
      } else if (s.CodecType == "audio") {
        rep.Silent = false;
      }
    }
    return rep;
  }

  std::string Path(std::string_view name) const { return out_ + "/" + std::string(name); }

 private:
  const Renderer& r_;
  const Ctx& ctx_;
  std::string out_;
};

struct Asset {
  // Path of the copy in the output folder; ffmpeg is given this one, not the project's file.
  std::string copy;
  std::string kind;
};

// Copies the scope's media into the output folder, each checked against the
// hash the user authorised, before and while it is copied.
Result<std::map<std::string, Asset>> CopyAssets(const Job& job, const platform::RootDir& root,
                                                const workflow::Scope& scope) {
  std::map<std::string, Asset> assets;
  for (size_t k = 0; k < scope.Media.size(); ++k) {
    const workflow::Media& item = scope.Media[k];
    auto fd = OpenMedia(root, item.Path);
    if (!fd) return Fail(ErrChanged);
    auto seen = Identify(fd->get(), item.Path);
    if (!seen || seen->SHA256 != item.SHA256) return Fail(ErrChanged);
    // Rewinds so that the copy begins at byte 0, wherever Identify left the offset.
    if (::lseek(fd->get(), 0, SEEK_SET) != 0) return Fail(ErrChanged);
    // The index keeps items with the same base name apart. The extension is carried over: item 0,
    // "media/odd.png", becomes "asset-0.png".
    std::string copy = job.Path(fmt::format("asset-{}{}", k, Extension(item.Path)));
    auto out = ZEK_TRY(CreateOutput(copy));
    // Hashes the bytes as they are written, so a file that changes after Identify has read it is
    // still caught below.
    auto d = platform::HashUpTo(fd->get(), kMaxMediaBytes, item.Path, out.get(), copy);
    if (!d || !out.Close(copy) || d->SHA256 != item.SHA256) return Fail(ErrChanged);
    // Keyed by the scope's path, the name by which segments refer to their asset.
    assets[item.Path] = Asset{std::move(copy), item.Kind};
  }
  return assets;
}

// The result of Close is passed on, since a write error may show up only there.
Status WriteOutput(const std::string& path, std::string_view bytes) {
  auto fd = ZEK_TRY(CreateOutput(path));
  ZEK_TRY(platform::WriteAll(fd.get(), bytes, path));
  return fd.Close(path);
}

}  // namespace

// Settles the two paths without checking them; a missing program is reported by Render as
// ErrRendererRequired.
Renderer Available(std::string_view ffmpeg, std::string_view ffprobe) {
  return Renderer{Locate(ffmpeg, "ffmpeg"), Locate(ffprobe, "ffprobe")};
}

bool Renderer::Ready() const { return IsProgram(FFmpeg) && IsProgram(FFprobe); }

Result<Report> Renderer::Render(const Ctx& ctx, const std::string& root, const std::string& out,
                                const workflow::Scope& scope, const workflow::Video& plan) const {
  if (!Ready()) return Fail(ErrRendererRequired);
  // Both this test and the one for the programs come before anything is created on disk.
  if (!plan.Silent || plan.Segments.empty() || plan.Segments.size() > kMaxSegments) return Fail(workflow::ErrInvalid);
  ZEK_TRY(platform::MakeDirs(out, kDirMode));
  auto dir = ZEK_TRY(platform::RootDir::Open(root));
  Job job(*this, ctx, out);
  auto assets = ZEK_TRY(CopyAssets(job, dir, scope));

  // The whole plan is checked before the first clip is cut.
  double total = 0;
  for (const workflow::Segment& seg : plan.Segments) {
    // Written as negated positive tests so that NaN, for which every comparison is false, is
    // refused as well.
    if (!assets.contains(seg.Asset) || !(seg.Duration > 0 && seg.Duration <= kMaxSegmentSeconds) || !(seg.Start >= 0)) {
      return Fail(workflow::ErrInvalid);
    }
    total += seg.Duration;
    if (total > kMaxTotalSeconds) return Fail(workflow::ErrInvalid);
  }

  std::string list;
  for (size_t j = 0; j < plan.Segments.size(); ++j) {
    const workflow::Segment& seg = plan.Segments[j];
    auto it = assets.find(seg.Asset);
    std::vector<std::string> args = kQuiet;
    if (it->second.kind == kVideo) {
      auto src = job.Probe(it->second.copy);
      // Probed for each segment, even if the asset was probed before, and ahead of the cut, so a
      // range error costs no encode of this clip. Clips of earlier segments have been cut by then.
      if (!src || seg.Start + seg.Duration > src->Duration + kRangeTolerance) return Fail(ErrRange);
      args.insert(args.end(), {"-ss", G(seg.Start)});
    } else {
      // A still has no length of its own: it is repeated until -t ends the clip, and its Start is
      // not used.
      args.insert(args.end(), {"-loop", "1"});
    }
    // The clips must agree in size, rate, codec and pixel format, because the join copies their
    // streams unchanged. A picture of 1001x777 is scaled by 720/777 to about 928x720 and padded
    // with about 176 pixels on either side.
    std::string clip = fmt::format("clip-{:02}.mp4", j);
    // The encoder is libx264: the system's ffmpeg carries no OpenH264.
    args.insert(args.end(), {"-i", it->second.copy, "-t", G(seg.Duration), "-an", "-vf",
                             "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,"
                             "setsar=1",
                             "-r", "25", "-c:v", "libx264", "-b:v", "2000k", "-pix_fmt", "yuv420p", job.Path(clip)});
    // A cancelled context also ends up here as ErrRenderFailed. Files made so far stay in the
    // output folder.
    if (!job.Run(args)) return Fail(ErrRenderFailed);
    // Bare names, which the concat demuxer resolves beside the list file; its safe mode, set in
    // the join, refuses absolute paths.
    list += fmt::format("file '{}'\n", clip);
  }
  std::string clips = job.Path("clips.txt");
  ZEK_TRY(WriteOutput(clips, list));

  std::string video = job.Path("video.mp4");
  std::vector<std::string> join = kQuiet;
  join.insert(join.end(), {"-f", "concat", "-safe", "1", "-i", clips, "-c", "copy", "-movflags", "+faststart", video});
  if (!job.Run(join)) return Fail(ErrRenderFailed);

  auto rep = job.Probe(video);
  // Allows one frame at 25 per second for each clip plus 0.05 s: two segments give 2/25 + 0.05 =
  // 0.13.
  double slack = static_cast<double>(plan.Segments.size()) / 25 + 0.05;
  if (!rep || std::fabs(rep->Duration - total) > slack || rep->Width != 1280 || rep->Height != 720 ||
      rep->Codec != "h264" || !rep->Silent) {
    return Fail(ErrRenderVerify);
  }
  // Decodes the whole file and throws the pictures away, which finds damage that the stream
  // headers checked above would not show.
  if (!job.Run({"-v", "error", "-nostdin", "-protocol_whitelist", "file,pipe", "-i", video, "-f", "null", "-"})) {
    return Fail(ErrRenderVerify);
  }
  rep->Decoded = true;
  // Start, middle and two frames before the end, where a picture still follows the seek: 0, 2.5
  // and 4.92 for a total of 5. The max keeps a total under 0.08 from going negative.
  const double times[3] = {0, total / 2, std::max(total - 0.08, 0.0)};
  for (int l = 0; l < 3; ++l) {
    std::string frame = fmt::format("frame-{}.png", l);
    if (!job.Run({"-v", "error", "-nostdin", "-y", "-protocol_whitelist", "file,pipe", "-ss", G(times[l]), "-i", video,
                  "-frames:v", "1", job.Path(frame)})) {
      return Fail(ErrRenderVerify);
    }
    rep->Frames.push_back(frame);
  }
  auto version = ZEK_TRY(job.Run({"-version"}));
  // The first line only; without a newline find gives npos and substr keeps the whole text.
  rep->Version = version.substr(0, version.find('\n'));
  return rep;
}

// Cues are timed from the plan alone, back to back in segment order, as the clips are joined. An
// empty plan gives just the header for WebVTT and an empty text for SubRip.
std::string Subtitles(const workflow::Video& plan, bool vtt) {
  char sep = vtt ? '.' : ',';
  std::string out = vtt ? "WEBVTT\n\n" : "";
  double start = 0;
  for (size_t i = 0; i < plan.Segments.size(); ++i) {
    const workflow::Segment& seg = plan.Segments[i];
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, Stamp(sep, start), Stamp(sep, start + seg.Duration),
                       CueText(seg.Caption));
    // seg.Start plays no part here: it is a position in the source, not in the joined video.
    start += seg.Duration;
  }
  return out;
}

ZEK_JSON_CODEC_DEFINE(Report)

}  // namespace zek::media
