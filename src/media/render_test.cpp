// The renderer with Debian's ffmpeg and ffprobe: tiny images and a few
// seconds of video made by ffmpeg itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "base/json.h"
#include "media/media.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace zek::media {
namespace {

namespace fs = std::filesystem;
using zek::testing::WriteFile;

// Runs a program to its end and returns its standard output.
std::string Output(const std::vector<std::string>& argv) {
  // Needs at least two elements in argv, as the failure message names the first two. A failed run
  // is recorded but does not stop the test; the caller gets whatever was printed until then.
  std::string out;
  platform::Command cmd{.Program = argv[0], .Args = {argv.begin() + 1, argv.end()}};
  auto st = platform::Run(Ctx(), cmd, {.OnStdout = [&](std::string_view c) { out.append(c); }});
  EXPECT_TRUE(st && !st->Err) << argv[0] << " " << argv[1] << ": " << (st ? st->Err.Text() : st.error().Text());
  return out;
}

void MakeMedia(const std::string& path, const std::string& source, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  // The extra options go between the input and the path, because ffmpeg applies options to the
  // file that follows them. An existing file is overwritten, which a test below relies on to
  // replace an image.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  Output(argv);
}

// The project folder is shared by the whole suite, so each medium is encoded once; the output
// folder and the marker file lie in a temporary folder that is new for each test. Tests must
// therefore leave the files under Root() unchanged.
class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new zek::testing::TempDir;
    fs::create_directories(root_->path() + "/media");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  static std::string Root() { return root_->path(); }
  // A scope item of the project, made by ffmpeg when first asked for.
  static workflow::Media Item(const std::string& rel) {
    // The two lengths lie on either side of a cut from 10 to 15 seconds: 15.03 holds it, while
    // 14.9 misses it even with the tolerance of 0.05. The odd image size forces both scaling and
    // padding.
    static const std::map<std::string, std::pair<std::string, std::vector<std::string>>> kSources = {
        {"media/odd.png", {"color=c=red:s=1001x777", {"-frames:v", "1"}}},
        {"media/test.jpg", {"testsrc=s=320x240", {"-frames:v", "1"}}},
        {"media/long.mp4", {"color=c=blue:s=64x36:r=100:d=15.03", {"-c:v", "libx264", "-preset", "ultrafast"}}},
        {"media/short.mkv", {"color=c=blue:s=64x36:r=100:d=14.9", {"-c:v", "libx264", "-preset", "ultrafast"}}},
    };
    std::string path = Root() + "/" + rel;
    if (!fs::exists(path)) MakeMedia(path, kSources.at(rel).first, kSources.at(rel).second);
    // Records the hash that Render later compares with the file.
    auto m = Snapshot(Root(), rel);
    EXPECT_TRUE(m) << rel << ": " << m.error().Text();
    return m ? *m : workflow::Media{};
  }
  // An ffmpeg that only records that it ran.
  Renderer Fake() const {
    // The marker's absence afterwards proves that no clip was started. ffprobe stays the real one,
    // since the range check needs a true duration before ffmpeg is called.
    std::string prog = tmp_ / "fake-ffmpeg";
    WriteFile(prog, "#!/bin/sh\ntouch '" + ran_ + "'\n", 0700);
    return Renderer{prog, "/usr/bin/ffprobe"};
  }

  static zek::testing::TempDir* root_;
  // Declared ahead of out_ and ran_, whose initialisers use it; members are built in this order.
  zek::testing::TempDir tmp_;
  const std::string out_ = tmp_ / "render";
  const std::string ran_ = tmp_ / "ffmpeg-ran";
  const Renderer real_{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
};
zek::testing::TempDir* RenderTest::root_ = nullptr;

TEST_F(RenderTest, TwoImagesMakeAFiveSecondSilentVideo) {
  workflow::Scope scope{.Media = {Item("media/odd.png"), Item("media/test.jpg")}};
  // The captions cover text outside ASCII and an arrow that would break a cue's timing line.
  workflow::Video plan{
      .Segments = {{"media/odd.png", 0, 2.5, "红色的图"}, {"media/test.jpg", 0, 2.5, "a JPEG --> test"}},
      .Silent = true};
  auto rep = real_.Render(Ctx(), Root(), out_, scope, plan);
  ASSERT_TRUE(rep) << rep.error().Text();
  // The same slack as in Render for two segments: 2/25 + 0.05.
  EXPECT_NEAR(rep->Duration, 5, 0.13);
  EXPECT_EQ(rep->Width, 1280);
  EXPECT_EQ(rep->Height, 720);
  EXPECT_EQ(rep->Codec, "h264");
  EXPECT_TRUE(rep->Silent);
  EXPECT_TRUE(rep->Decoded);
  EXPECT_EQ(rep->Frames, (json::List<std::string>{"frame-0.png", "frame-1.png", "frame-2.png"}));
  EXPECT_TRUE(rep->Version.starts_with("ffmpeg version ")) << rep->Version;
  for (const auto& f : rep->Frames) EXPECT_GT(fs::file_size(out_ + "/" + f), 0u) << f;
  EXPECT_EQ(zek::testing::ModeOf(out_), 0700u);
  EXPECT_EQ(zek::testing::ModeOf(out_ + "/asset-0.png"), 0600u);
  EXPECT_EQ(zek::testing::ModeOf(out_ + "/asset-1.jpg"), 0600u);
  // Names without a folder, as the concat demuxer's safe mode wants them.
  EXPECT_EQ(zek::testing::ReadFile(out_ + "/clips.txt"), "file 'clip-00.mp4'\nfile 'clip-01.mp4'\n");

  // What ffprobe itself says of the file.
  auto probe = json::Parse(
      Output({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", out_ + "/video.mp4"}));
  ASSERT_TRUE(probe);
  const auto& streams = probe->Get("streams")->Items();
  // A single stream means that there is no audio track, whatever Report says of silence.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].GetString("codec_type"), "video");
  EXPECT_EQ(streams[0].GetString("codec_name"), "h264");
  EXPECT_EQ(streams[0].Get("width")->AsNumber(), 1280);
  EXPECT_EQ(streams[0].Get("height")->AsNumber(), 720);
  EXPECT_NEAR(std::stod(std::string(probe->Get("format")->GetString("duration"))), 5, 0.13);

  std::string srt = Subtitles(plan, false);
  // The second cue starts at 2.5, where the first ends, and its arrow has been replaced.
  EXPECT_NE(srt.find("\n\n2\n00:00:02,500 --> 00:00:05,000\na JPEG → test\n"), std::string::npos) << srt;
  WriteFile(out_ + "/subtitles.vtt", Subtitles(plan, true));
  // Converting the WebVTT text back to SubRip shows that a real parser accepts it and keeps both
  // captions.
  std::string back = Output({"/usr/bin/ffmpeg", "-v", "error", "-i", out_ + "/subtitles.vtt", "-f", "srt", "-"});
  EXPECT_NE(back.find("红色的图"), std::string::npos) << back;
  EXPECT_NE(back.find("a JPEG → test"), std::string::npos) << back;
}

TEST_F(RenderTest, ACutMustLieWithinItsVideo) {
  workflow::Scope scope{.Media = {Item("media/long.mp4"), Item("media/short.mkv")}};
  // The cut ends at 15, inside the 15.03 seconds of the source.
  auto rep = real_.Render(Ctx(), Root(), out_, scope,
                          workflow::Video{.Segments = {{"media/long.mp4", 10, 5, "cut"}}, .Silent = true});
  ASSERT_TRUE(rep) << rep.error().Text();
  // One segment, so 1/25 + 0.05.
  EXPECT_NEAR(rep->Duration, 5, 0.09);

  fs::remove(ran_);
  // The same cut ends at 15 while the limit here is 14.9 + 0.05 = 14.95. The range is checked
  // before the clip is cut, so the fake must not have left its marker.
  auto beyond = Fake().Render(Ctx(), Root(), out_, scope,
                              workflow::Video{.Segments = {{"media/short.mkv", 10, 5, "cut"}}, .Silent = true});
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(Is(beyond.error(), ErrRange)) << beyond.error().Text();
  EXPECT_FALSE(fs::exists(ran_));
}

TEST_F(RenderTest, RefusedBeforeFFmpegRuns) {
  workflow::Media png = Item("media/odd.png");
  workflow::Scope scope{.Media = {png}};
  auto seg = [](std::string asset, double start, double duration) {
    return workflow::Segment{std::move(asset), start, duration, ""};
  };
  workflow::Video many{.Silent = true};
  // These add up to only 25 seconds, so it is their number alone that is refused.
  for (int i = 0; i < 25; ++i) many.Segments.push_back(seg("media/odd.png", 0, 1));
  // Each plan breaks one rule and keeps the others, so a refusal points at that rule. In the last
  // one every segment is within the limit for one, but 120 + 120 + 61 = 301 exceeds the limit for
  // the sum.
  struct Case {
    const char* what;
    workflow::Video plan;
  } cases[] = {
      {"not silent", {.Segments = {seg("media/odd.png", 0, 1)}, .Silent = false}},
      {"no segment", {.Segments = {}, .Silent = true}},
      {"25 segments", many},
      {"unknown asset", {.Segments = {seg("media/test.jpg", 0, 1)}, .Silent = true}},
      {"zero duration", {.Segments = {seg("media/odd.png", 0, 0)}, .Silent = true}},
      {"over 120 seconds", {.Segments = {seg("media/odd.png", 0, 120.5)}, .Silent = true}},
      {"negative start", {.Segments = {seg("media/odd.png", -1, 1)}, .Silent = true}},
      {"over 300 in all",
       {.Segments = {seg("media/odd.png", 0, 120), seg("media/odd.png", 0, 120), seg("media/odd.png", 0, 61)},
        .Silent = true}},
  };
  Renderer fake = Fake();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rep = fake.Render(Ctx(), Root(), out_, scope, c.plan);
    ASSERT_FALSE(rep);
    EXPECT_TRUE(Is(rep.error(), workflow::ErrInvalid)) << rep.error().Text();
  }
  // One check after the loop is enough, because nothing removes the marker between the cases.
  EXPECT_FALSE(fs::exists(ran_));

  // Without ffmpeg or ffprobe.
  auto none = Renderer{fake.FFmpeg, tmp_ / "none"}.Render(Ctx(), Root(), out_, scope, cases[0].plan);
  // The plan used here is the one that is not silent, which would give ErrInvalid; this error
  // shows that the programs are checked before the plan.
  EXPECT_TRUE(Is(none.error(), ErrRendererRequired));

  // The image replaced after it was identified.
  std::string copy = tmp_ / "project";
  fs::create_directories(copy + "/media");
  fs::copy_file(Root() + "/media/odd.png", copy + "/media/odd.png");
  ASSERT_TRUE(Snapshot(copy, "media/odd.png"));
  // Same path and picture size but other bytes, while the scope still holds the first image's
  // hash.
  MakeMedia(copy + "/media/odd.png", "color=c=green:s=1001x777", {"-frames:v", "1"});
  auto changed =
      fake.Render(Ctx(), copy, out_, scope, workflow::Video{.Segments = {seg("media/odd.png", 0, 1)}, .Silent = true});
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrChanged)) << changed.error().Text();
  // ... or by a link to the very same bytes.
  fs::remove(copy + "/media/odd.png");
  // Reading through the link would give the very hash the scope expects, so this refusal cannot
  // rest on the contents.
  fs::create_symlink(Root() + "/media/odd.png", copy + "/media/odd.png");
  changed =
      fake.Render(Ctx(), copy, out_, scope, workflow::Video{.Segments = {seg("media/odd.png", 0, 1)}, .Silent = true});
  EXPECT_TRUE(Is(changed.error(), ErrChanged)) << changed.error().Text();
  EXPECT_FALSE(fs::exists(ran_));
}

TEST_F(RenderTest, CancellingDuringAClipLeavesNoFFmpeg) {
  // The ffmpeg started for the clip tells its pid through a FIFO, then
  // becomes the real ffmpeg (same pid).
  std::string fifo = tmp_ / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Holding both ends also keeps read from reporting end of file when the shell closes its own
  // end.
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never blocks; also written when the render ends
  ASSERT_GE(fd, 0);
  std::string wrapper = tmp_ / "ffmpeg";
  // exec keeps the process number that the shell has just written, so the number read below is
  // that of ffmpeg itself.
  WriteFile(wrapper, "#!/bin/sh\necho $$ > '" + fifo + "'\nexec /usr/bin/ffmpeg \"$@\"\n", 0700);
  Renderer r{wrapper, "/usr/bin/ffprobe"};
  workflow::Scope scope{.Media = {Item("media/odd.png")}};
  // Two minutes of video, to give the cancel time to arrive while the clip is still being encoded.
  workflow::Video plan{.Segments = {{"media/odd.png", 0, 120, "long"}}, .Silent = true};

  auto [ctx, cancel] = WithCancel(Ctx());
  Result<Report> rep;
  // The context is captured as a copy, the rest by reference, so the thread must be joined before
  // these locals go away.
  std::thread render([&, ctx = ctx] {
    rep = r.Render(ctx, Root(), out_, scope, plan);
    (void)!::write(fd, "done\n", 5);
  });
  // Takes one line: the process number, or "done" if Render returned without starting ffmpeg.
  // Without that second writer the loop would wait for good.
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  cancel();
  // Render's result is written by the other thread and may be read only after the join. The FIFO
  // stays open until then because that thread still writes to it.
  render.join();
  ::close(fd);
  ASSERT_NE(line, "done") << "ffmpeg never started";
  int pid = std::stoi(line);
  ASSERT_FALSE(rep);
  EXPECT_TRUE(Is(rep.error(), ErrRenderFailed)) << rep.error().Text();
  // By the time Render has returned, its child must be gone, not merely signalled.
  EXPECT_FALSE(zek::testing::ProcessAlive(pid));
}

}  // namespace
}  // namespace zek::media
