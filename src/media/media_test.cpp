/*
 * Builds tiny image and video files byte by byte and checks how they are identified, refused and
 * fingerprinted, then checks subtitle text and the choice of ffmpeg programs. The builders write
 * just the headers that identification reads, with padding in place of real pixels or frames. No
 * video is rendered here, and the programs' paths are compared without running them.
 */
#include "media/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/codec.h"
#include "platform/oserror.h"
#include "testing/testing.h"

namespace zek::media {
namespace {

namespace fs = std::filesystem;
using zek::testing::WriteFile;

// Writes the high byte first, as PNG stores its numbers: 1001 becomes 00 00 03 E9.
std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG signature and IHDR chunk, then padding.
std::string PNG(uint32_t w, uint32_t h) {
  // Width lands at offset 16 and height at 20, where the size reader looks. The checksum is left
  // at zero because identification does not verify it. Explicit lengths keep the NUL bytes in the
  // literals.
  return std::string("\x89PNG\r\n\x1a\n", 8) + BE32(13) + "IHDR" + BE32(w) + BE32(h) +
         std::string("\x08\x02\0\0\0", 5) + BE32(0) + std::string(32, '\0');
}

// A JPEG segment: marker and a length that counts itself.
std::string Segment(unsigned char marker, const std::string& body) {
  // The two length bytes are part of the count: a body of 304 bytes gives 306, stored as 01 32.
  size_t n = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n)} + body;
}

// The frame holds height before width. The segments and fill bytes ahead of it must be stepped
// over correctly, or the reader loses its place and finds no size.
std::string JPEG(unsigned char sof, uint16_t w, uint16_t h) {
  std::string frame = {
      8, static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8), static_cast<char>(w), 1, 1, 0x11,
      0};
  return std::string("\xFF\xD8", 2) + Segment(0xE0, std::string("JFIF\0\1\2\0\0\1\0\1\0\0", 14)) +
         Segment(0xE1, "Exif" + std::string(300, 'x')) + Segment(0xFE, "made by hand") +
         Segment(0xDB, std::string(65, '\1')) + std::string("\xFF\xFF", 2) /* fill */ + Segment(sof, frame) +
         Segment(0xDA, std::string(10, '\0')) + std::string(64, '\x55') + "\xFF\xD9";
}

TEST(Snapshot, IdentifiesAndRefuses) {
  zek::testing::TempDir root;
  const std::string png = PNG(1001, 777), progressive = JPEG(0xC2, 640, 480);
  const std::string mp4 = std::string(
                              "\0\0\0\x18"
                              "ftypisom\0\0\0\0",
                              16) +
                          std::string(100, 'm');
  const std::string mkv = std::string("\x1A\x45\xDF\xA3", 4) + std::string(60, 'k');
  WriteFile(root / "img/a.png", png);
  WriteFile(root / "img/b.jpg", progressive);
  // Both sides sit on a limit, 8192 and 1, and must still be accepted.
  WriteFile(root / "img/c.jpeg", JPEG(0xC0, 8192, 1));
  WriteFile(root / "clips/c.mp4", mp4);
  WriteFile(root / "clips/d.mkv", mkv);
  // Exactly the minimum of 8 bytes, just enough to reach the end of "ftyp".
  WriteFile(root / "clips/min.mov", std::string("\0\0\0\x08"
                                                "ftyp",
                                                8));
  WriteFile(root / "tiny.png", std::string("\x89PNG\r\n\x1a", 7));
  WriteFile(root / "wide.png", PNG(8193, 10));
  WriteFile(root / "zero.png", PNG(0, 10));
  // Twelve bytes pass the size and signature checks, but the 24-byte header read then fails.
  WriteFile(root / "cut.png", PNG(10, 10).substr(0, 12));
  // The image data marker comes before any frame header, so there is no size to report.
  WriteFile(root / "noframe.jpg", std::string("\xFF\xD8", 2) + Segment(0xE0, "JFIF") + Segment(0xDA, "x") + "\xFF\xD9");
  WriteFile(root / "x.mp4", "just some notes, not a video\n");
  fs::create_directories(root / "dir.png");
  fs::create_symlink(root / "img/a.png", root / "link.png");
  // Opening a FIFO that has no writer would normally block; the non-blocking open lets it be
  // refused as not a regular file.
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);

  struct Case {
    const char* rel;
    const char* kind;        // on success
    const Sentinel* refuse;  // else the sentinel, or null for a file error
    std::string bytes;
  } cases[] = {
      {"img/a.png", "image", nullptr, png},
      {"img/b.jpg", "image", nullptr, progressive},
      {"clips/c.mp4", "video", nullptr, mp4},
      {"clips/d.mkv", "video", nullptr, mkv},
      {"clips/min.mov", "video", nullptr,
       std::string("\0\0\0\x08"
                   "ftyp",
                   8)},
      {"img/c.jpeg", "image", nullptr, JPEG(0xC0, 8192, 1)},
      {"tiny.png", nullptr, &workflow::ErrInvalid, ""},
      {"wide.png", nullptr, &workflow::ErrInvalid, ""},
      {"zero.png", nullptr, &workflow::ErrInvalid, ""},
      {"cut.png", nullptr, &workflow::ErrInvalid, ""},
      {"noframe.jpg", nullptr, &workflow::ErrInvalid, ""},
      {"x.mp4", nullptr, &ErrFormat, ""},
      {"dir.png", nullptr, &workflow::ErrInvalid, ""},
      {"pipe.png", nullptr, &workflow::ErrInvalid, ""},
      {"../x.png", nullptr, &workflow::ErrInvalid, ""},
      {"link.png", nullptr, nullptr, ""},
      {"missing.png", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto m = Snapshot(root.path(), c.rel);
    if (c.kind != nullptr) {
      ASSERT_TRUE(m) << m.error().Text();
      // Compares path, hash, size and kind together, so a hash that covered just the header would
      // fail.
      EXPECT_EQ(*m, (workflow::Media{c.rel, Sha256Hex(c.bytes), static_cast<int64_t>(c.bytes.size()), c.kind}));
    } else if (c.refuse != nullptr) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(Is(m.error(), *c.refuse)) << m.error().Text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(As<platform::OsError>(m.error())) << m.error().Text();
    }
  }
}

TEST(Subtitles, SubRipAndWebVTT) {
  // Cues run back to back: the third starts at 2.5 + 2.5 = 5 s and ends at 3661.25 s, or
  // 01:01:01.250. Blank lines inside a caption are dropped because a blank line ends a cue, and
  // "-->" is replaced because it marks a timing line.
  workflow::Video plan{.Segments = {{"a.png", 0, 2.5, "第一幕"},
                                    {"b.jpg", 0, 2.5, "x --> y\n\n\nz\r\n\r\nw\n"},
                                    {"a.png", 0, 3656.25, "\nlast"}},
                       .Silent = true};
  EXPECT_EQ(Subtitles(plan, false),
            "1\n00:00:00,000 --> 00:00:02,500\n第一幕\n\n"
            "2\n00:00:02,500 --> 00:00:05,000\nx → y\nz\nw\n\n"
            "3\n00:00:05,000 --> 01:01:01,250\nlast\n\n");
  EXPECT_EQ(Subtitles(plan, true),
            "WEBVTT\n\n"
            "1\n00:00:00.000 --> 00:00:02.500\n第一幕\n\n"
            "2\n00:00:02.500 --> 00:00:05.000\nx → y\nz\nw\n\n"
            "3\n00:00:05.000 --> 01:01:01.250\nlast\n\n");
  // Milliseconds round half away from zero.
  EXPECT_EQ(Subtitles(workflow::Video{.Segments = {{"a", 0, 0.0625, ""}}}, false),
            "1\n00:00:00,000 --> 00:00:00,063\n\n\n");
}

TEST(Available, EachProgramOnItsOwn) {
  Renderer r = Available("/opt/ff/ffmpeg", "");
  EXPECT_EQ(r.FFmpeg, "/opt/ff/ffmpeg");
  EXPECT_EQ(r.FFprobe, "/usr/bin/ffprobe");

  // The copy beside the executable comes before the system's.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string bin = fs::path(exe).parent_path() / "runtime/ffmpeg/bin";
  fs::create_directories(bin);
  WriteFile(bin + "/ffprobe", "#!/bin/sh\n", 0700);
  r = Available();
  // Removed before the checks, so a failed expectation does not leave the folder for later runs.
  // The chosen paths are plain strings by then.
  fs::remove_all(fs::path(exe).parent_path() / "runtime");
  // Just ffprobe was placed beside the executable, so ffmpeg falls back to the system's copy.
  EXPECT_EQ(r.FFmpeg, "/usr/bin/ffmpeg");
  EXPECT_EQ(r.FFprobe, bin + "/ffprobe");

  zek::testing::TempDir tmp;
  // The first path exists but is a folder; the second case names a file that is missing.
  EXPECT_FALSE((Renderer{tmp.path(), "/usr/bin/ffprobe"}.Ready()));
  EXPECT_FALSE((Renderer{"/usr/bin/ffmpeg", tmp / "none"}.Ready()));
}

}  // namespace
}  // namespace zek::media
