#include "worker/frames/clip_parts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recording/segment_testing.h"
#include "store/db.h"
#include "testkit/scoped_env.h"
#include "worker/frames/clip_parts_testing.h"
#include "worker/frames/errors.h"
#include "worker/frames/ffmpeg_frames.h"

namespace tavrel::worker {
namespace {

using recording::testing::WriteFile;

// An MP4 of the recording's own muxer whose video track says w x h.
base::Bytes Mp4Of(int w, int h) {
  static const auto stream = recording::testing::StreamOf(
      codec::Codec::kH264, recording::testing::ReadAll(TAVREL_TESTDATA "/../../codec/testdata/small.h264"));
  recording::TrackInfo track = stream.track;
  track.width = w;
  track.height = h;
  recording::testing::MemoryFile file;
  recording::Muxer mux(file, track, 1'000, 0);
  std::vector<recording::Sample> samples;
  for (size_t i = 0; i < 10; ++i) samples.push_back(stream.samples[i % stream.samples.size()]);
  samples[0].key = true;
  mux.Write(1'000, samples);
  return file.bytes;
}

const base::Bytes kSome = {1, 2, 3};

class ClipPartsTest : public testing::ClipPartsFixture {
 protected:
  std::vector<ClipPart> Parts() { return EventClipParts(*store_, manager_.get(), testing::kClipEvent); }
};

TEST_F(ClipPartsTest, AReadyPartGivesItsFileSizeAndTimes) {
  WriteFile(File("Events/2026-01-01/10-00-00 Hall - person"), kSome);
  Row(1, "Events/2026-01-01/10-00-00 Hall - person", 1280, 720);
  const auto parts = Parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].start_ms, t0_);
  EXPECT_EQ(parts[0].end_ms, t0_ + 3000);
  EXPECT_EQ(parts[0].width, 1280);
  EXPECT_EQ(parts[0].height, 720);
  EXPECT_EQ(parts[0].file, std::filesystem::canonical(File("Events/2026-01-01/10-00-00 Hall - person")));
  EXPECT_TRUE(parts[0].frames);
  // Without recording there are no parts.
  EXPECT_TRUE(EventClipParts(*store_, nullptr, testing::kClipEvent).empty());
}

TEST_F(ClipPartsTest, RowsWhoseFileCannotBeReadSafelyGiveNoPart) {
  // Part 1 is good and stays, so each bad row is seen to be left out alone.
  WriteFile(File("Events/good"), kSome);
  Row(1, "Events/good", 640, 360);
  // Outside the clip folder: beside it, through "..", absolute, a link.
  const auto outside = dir_ / "outside";
  WriteFile(outside / "clip.mp4", kSome);
  WriteFile(File("Recordings/cam1/seg"), kSome);
  Row(2, "Recordings/cam1/seg", 640, 360);
  Row(3, "Events/../../outside/clip", 640, 360);
  Row(4, (outside / "clip").string(), 640, 360);
  std::filesystem::create_directories(data() / "Events");
  std::filesystem::create_symlink(outside / "clip.mp4", File("Events/link"));
  Row(5, "Events/link", 640, 360);
  // A FIFO would block whoever opens it; with no stored size the index
  // reader would be the one to block.
  ASSERT_EQ(::mkfifo(File("Events/fifo").c_str(), 0600), 0);
  Row(6, "Events/fifo", 640, 360);
  Row(7, "Events/fifo", 0, 0);
  // Empty, missing, a folder.
  WriteFile(File("Events/empty"), {});
  Row(8, "Events/empty", 640, 360);
  Row(9, "Events/missing", 640, 360);
  std::filesystem::create_directories(File("Events/folder"));
  Row(10, "Events/folder", 640, 360);
  const auto parts = Parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].file.filename(), "good.mp4");
}

TEST_F(ClipPartsTest, SizesComeFromTheRowOrTheClipIndexAndMustFit) {
  struct Case {
    const char* name;
    int64_t row_w, row_h;  // stored
    int file_w, file_h;    // the index's; 0: the file is no MP4
    int want_w, want_h;    // 0: no part
  };
  const Case cases[] = {
      {"stored", 1280, 720, 0, 0, 1280, 720},
      {"from the index", 0, 0, 320, 240, 320, 240},
      {"index unreadable", 0, 0, 0, 0, 0, 0},
      {"index of 0 px", 0, 0, 16, 0, 0, 0},
      {"index of 10000 px", 0, 0, 10000, 720, 0, 0},
      {"stored 10000 px", 10000, 720, 0, 0, 0, 0},
      {"stored odd", 1281, 720, 0, 0, 0, 0},
      {"stored 14 px", 14, 720, 0, 0, 0, 0},
      {"stored 16 and 4096 px", 16, 4096, 0, 0, 16, 4096},
  };
  int64_t part = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "Events/c" + std::to_string(++part);
    WriteFile(File(rel), c.file_w > 0 ? Mp4Of(c.file_w, c.file_h) : kSome);
    store_->Run([&](store::Db& db) { return db.Run("DELETE FROM event_clips"); });
    Row(part, rel, c.row_w, c.row_h);
    const auto parts = Parts();
    if (c.want_w == 0) {
      EXPECT_TRUE(parts.empty());
      continue;
    }
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].width, c.want_w);
    EXPECT_EQ(parts[0].height, c.want_h);
  }
}

TEST_F(ClipPartsTest, AStoreErrorGivesNoParts) {
  WriteFile(File("Events/good"), kSome);
  Row(1, "Events/good", 640, 360);
  ASSERT_EQ(Parts().size(), 1u);
  store_->Run([&](store::Db& db) { return db.Run("ALTER TABLE event_clips RENAME TO gone"); });
  EXPECT_TRUE(Parts().empty());
}

TEST(FFmpegFramesTest, MissingFFmpegAndBadRequestsFailBeforeAnyChild) {
  testkit::ScopedEnv env;
  env.Set("TAVREL_FFMPEG", "/nonexistent/ffmpeg");
  env.Set("PATH", "/nonexistent");
  auto error_of = [](int w, int h, double start, double dur, double fps, const std::string& file) {
    try {
      FFmpegFrames(
          base::Deadline(), file, w, h, [](int64_t, const img::RGB&) { return true; }, start, dur, fps);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(error_of(1280, 720, 0, 1, 10, "/tmp/clip.mp4"), "worker: ffmpeg is not installed");
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    int w, h;
    double start, dur, fps;
    const char* file;
  };
  for (const Case& c :
       {Case{1281, 720, 0, 1, 10, "/c.mp4"}, Case{14, 720, 0, 1, 10, "/c.mp4"}, Case{4098, 720, 0, 1, 10, "/c.mp4"},
        Case{1280, 0, 0, 1, 10, "/c.mp4"}, Case{1280, 720, 0, 1, 0, "/c.mp4"}, Case{1280, 720, 0, 1, nan, "/c.mp4"},
        Case{1280, 720, nan, 1, 10, "/c.mp4"}, Case{1280, 720, 0, inf, 10, "/c.mp4"},
        Case{1280, 720, 0, 1, 10, "c.mp4"}}) {
    const std::string e = error_of(c.w, c.h, c.start, c.dur, c.fps, c.file);
    EXPECT_EQ(e.rfind(kErrBadFrameRequest.text, 0), 0u) << e;
  }
}

TEST(FFmpegFramesTest, ArgumentsPrintStartDurationAndRateWithThreeDecimals) {
  const std::vector<std::string> want = {
      "-hide_banner", "-loglevel", "error",    "-nostdin", "-threads", "2",     "-ss",
      "0.000",        "-t",        "2.346",    "-i",       "/d/c.mp4", "-vf",   "fps=2.500,scale=640:360",
      "-an",          "-f",        "rawvideo", "-pix_fmt", "rgb24",    "pipe:1"};
  EXPECT_EQ(FFmpegFramesArgs("/d/c.mp4", 640, 360, -1.5, 2.3456, 2.5), want);
}

}  // namespace
}  // namespace tavrel::worker
