// Cutting ring video into clips and exports, on ring segments built from a
// real stream, and the times of a stored clip.
#include "recording/clip.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "recording/errors.h"
#include "recording/manager.h"
#include "recording/manager_testing.h"
#include "recording/segment_testing.h"
#include "store/events.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;

class EventClipTest : public testing::ManagerFixture {
 protected:
  EventClipTest() : t0_(clock_.NowMs() - 600'000) {}

  // A ring segment of the camera from start_ms: a fragment a second, each
  // beginning with a keyframe. Returns its relative path.
  std::string Ring(const std::string& quality, int64_t start_ms, int fragments, const std::string& did = "cam1") {
    const std::string rel = "Recordings/" + did + "/2026-01-01/" + std::to_string(start_ms) + (quality == "sd" ? " SD" : "") + ".mp4";
    const testing::Built b = testing::BuildSegment(fragments, start_ms);
    testing::WriteFile(data() / rel, b.bytes);
    store::AddSegment(*store_, {0, did, quality, start_ms, start_ms + fragments * 1000, static_cast<int64_t>(b.bytes.size()), rel, "H264", 320, 240, fragments * 10});
    return rel;
  }

  store::Event Row(const std::string& id, int64_t start, int64_t end, const std::string& snapshot = "") {
    store::Event e;
    e.id = id;
    e.kind = "person_unknown";
    e.did = "cam1";
    e.start_ms = start;
    e.end_ms = end;
    e.snapshot = snapshot;
    store::PutEvent(*store_, e);
    return e;
  }

  // Reports a closed event and lets the loop cut it (no ring runs, so its
  // parts are due at once).
  std::vector<store::EventClip> Cut(Manager& m, const store::Event& e) {
    m.EventUpdate({e.id, e.did, e.kind, e.start_ms, e.end_ms, false});
    Step(milliseconds(1000));
    return store::EventClips(*store_, e.id);
  }

  // The ring's samples of a segment with a wall time in [from, to].
  std::vector<SampleRef> RingSamples(const std::string& rel, int64_t from, int64_t to) {
    std::vector<SampleRef> out;
    for (const SampleRef& s : ReadFile(data() / rel).samples) {
      if (s.wall_ms >= from && s.wall_ms <= to) out.push_back(s);
    }
    return out;
  }

  // The wall time of the segment's last keyframe at or before at_ms.
  int64_t KeyAtOrBefore(const std::string& rel, int64_t at_ms) {
    int64_t key = 0;
    for (const SampleRef& s : ReadFile(data() / rel).samples) {
      if (s.key && s.wall_ms <= at_ms) key = s.wall_ms;
    }
    return key;
  }

  const int64_t t0_;
};

std::vector<int64_t> Walls(const std::vector<SampleRef>& samples) {
  std::vector<int64_t> out;
  for (const SampleRef& s : samples) out.push_back(s.wall_ms);
  return out;
}

TEST_F(EventClipTest, CollectBeginsAtTheKeyframeBeforeTheRangeAndPrefersHD) {
  Manager m(MakeConfig());
  const std::string sd = Ring("sd", t0_, 20);
  // From 3.5 s: the keyframe at 3 s opens the cut; the last sample is the
  // last at or before the end.
  auto pieces = m.Collect("cam1", t0_ + 3'500, t0_ + 5'200);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].seg.quality, "sd");
  EXPECT_EQ(Walls(pieces[0].samples), Walls(RingSamples(sd, KeyAtOrBefore(sd, t0_ + 3'500), t0_ + 5'200)));
  EXPECT_LT(pieces[0].samples.front().wall_ms, t0_ + 3'500);

  // HD over the second half wins the whole range, from its first keyframe.
  const std::string hd = Ring("hd", t0_ + 10'000, 10);
  pieces = m.Collect("cam1", t0_ + 3'500, t0_ + 15'200);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].seg.quality, "hd");
  EXPECT_EQ(pieces[0].samples.front().wall_ms, t0_ + 10'000);

  // A second file joins from its first sample.
  const std::string hd2 = Ring("hd", t0_ + 20'000, 10);
  pieces = m.Collect("cam1", t0_ + 12'500, t0_ + 21'000);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].samples.front().wall_ms, KeyAtOrBefore(hd, t0_ + 12'500));
  EXPECT_EQ(Walls(pieces[1].samples), Walls(RingSamples(hd2, 0, t0_ + 21'000)));

  try {
    m.Collect("cam1", t0_ - 50'000, t0_ - 40'000);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrNoVideo));
  }
  // A file that does not index adds nothing.
  testing::WriteFile(data() / hd, {1, 2, 3});
  pieces = m.Collect("cam1", t0_ + 12'500, t0_ + 21'000);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].seg.path, hd2);
}

TEST_F(EventClipTest, AClosedEventGetsOneClipWithRollsAndTheRingsWallTimes) {
  const std::string a = Ring("hd", t0_, 30), b = Ring("hd", t0_ + 30'000, 30);
  Manager m(MakeConfig());
  const store::Event e = Row("e1", t0_ + 15'000, t0_ + 45'000);
  const auto clips = Cut(m, e);
  ASSERT_EQ(clips.size(), 1u);
  const store::EventClip& c = clips[0];
  std::vector<SampleRef> ring = RingSamples(a, t0_ + 5'000, t0_ + 55'000);
  for (const SampleRef& s : RingSamples(b, t0_ + 5'000, t0_ + 55'000)) ring.push_back(s);
  const int64_t end = ring.back().wall_ms + ring.back().dur / 90;
  EXPECT_EQ(c.part, 1);
  EXPECT_EQ(c.quality, "hd");
  EXPECT_EQ(c.start_ms, t0_ + 5'000);
  EXPECT_EQ(c.end_ms, end);
  EXPECT_EQ(c.pre_roll_ms, 10'000);
  EXPECT_EQ(c.post_roll_ms, end - e.end_ms);
  EXPECT_FALSE(c.truncated);
  EXPECT_DOUBLE_EQ(c.fps, static_cast<double>(ring.size()) * 1000 / static_cast<double>(end - c.start_ms));
  EXPECT_EQ(c.codec, "H264");
  EXPECT_EQ(c.path, "Events/2026-01-01/11-50-15 Camera cam1 - stranger");

  const FileInfo clip = ReadFile(data() / (c.path + ".mp4"));
  EXPECT_EQ(Walls(clip.samples), Walls(ring));
  EXPECT_EQ(clip.samples.front().dts, 0u);
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(data() / (c.path + ".mp4"))), c.bytes);
  EXPECT_FALSE(std::filesystem::exists(data() / (c.path + ".jpg")));  // the event has no snapshot
  EXPECT_FALSE(m.Holding("e1"));
  EXPECT_EQ(m.Readers(a) + m.Readers(b), 0);
}

TEST_F(EventClipTest, VideoThatBeginsLateTruncatesAndNamesRepeatWithANumber) {
  Ring("hd", t0_ + 12'000, 30);
  Manager m(MakeConfig());
  // Video from 2 s after the start of the pre-roll: a shorter pre-roll only.
  auto shorter = Cut(m, Row("pre", t0_ + 20'000, t0_ + 25'000));
  ASSERT_EQ(shorter.size(), 1u);
  EXPECT_EQ(shorter[0].pre_roll_ms, 8'000);
  EXPECT_FALSE(shorter[0].truncated);
  // Video from after the event's start: truncated; the same second and kind
  // as the next event gives the next name a number.
  auto late = Cut(m, Row("late", t0_ + 10'000, t0_ + 20'000));
  auto again = Cut(m, Row("again", t0_ + 10'400, t0_ + 20'000));
  auto third = Cut(m, Row("third", t0_ + 10'900, t0_ + 20'000));
  ASSERT_EQ(late.size() + again.size() + third.size(), 3u);
  EXPECT_TRUE(late[0].truncated);
  EXPECT_EQ(late[0].pre_roll_ms, 0);
  EXPECT_EQ(again[0].path, late[0].path + " #2");
  EXPECT_EQ(third[0].path, late[0].path + " #3");
}

TEST_F(EventClipTest, SnapshotsAreCopiedOnlyFromPlainFilesInsideTheDataDirectory) {
  Ring("hd", t0_, 30);
  std::filesystem::create_directories(data() / "snaps");
  testing::WriteFile(data() / "snaps/a.jpg", {0xff, 0xd8, 0xff});
  testing::WriteFile(dir_ / "outside/a.jpg", {0xff, 0xd8});
  std::filesystem::create_directory_symlink(dir_ / "outside", data() / "link");
  std::filesystem::create_symlink(dir_ / "outside/a.jpg", data() / "snaps/file-link.jpg");
  std::ofstream(data() / "snaps/big.jpg").seekp(9 << 20).put('x');
  Manager m(MakeConfig());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"snaps/a.jpg", true},
      {(dir_ / "outside/a.jpg").string(), false},
      {"snaps/../snaps/a.jpg", false},
      {"link/a.jpg", false},
      {"snaps/file-link.jpg", false},
      {"snaps", false},
      {"snaps/big.jpg", false},
      {"snaps/missing.jpg", false},
  };
  int n = 0;
  for (const auto& [path, copied] : cases) {
    SCOPED_TRACE(path);
    // One event per case, a second apart so that names differ.
    const int64_t start = t0_ + 11'000 + 1'000 * n++;
    auto clips = Cut(m, Row("s" + std::to_string(n), start, start + 2'000, path));
    ASSERT_EQ(clips.size(), 1u);
    const auto jpg = data() / (clips[0].path + ".jpg");
    EXPECT_EQ(std::filesystem::exists(jpg), copied);
    if (copied) {
      struct stat st;
      ASSERT_EQ(::stat(jpg.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(EventClipTest, ExportsAreBoundedToTenMinutesAndHoldTheirSegments) {
  const std::string a = Ring("hd", t0_, 30);
  Manager m(MakeConfig());
  struct Case {
    int64_t from, to;
    const Sentinel* error;
  };
  for (const Case& c : std::vector<Case>{{t0_ + 2'500, t0_ + 2'500 + 600'000, nullptr},
                                         {t0_ + 2'500, t0_ + 2'500 + 600'001, &kErrExportTooLong},
                                         {t0_ + 2'500, t0_ + 2'500, &kErrNoVideo},
                                         {t0_ + 5'000, t0_ + 2'500, &kErrNoVideo}}) {
    try {
      auto ex = m.PrepareExport("cam1", c.from, c.to);
      EXPECT_EQ(c.error, nullptr);
      // The first sample's time names it, before the asked start.
      EXPECT_EQ(ex->Name(), "Camera cam1 2026-01-01 11-50-02.mp4");
      EXPECT_EQ(m.Readers(a), 1);
      testing::MemoryFile out;
      const int64_t written = ex->WriteTo(out);
      EXPECT_EQ(written, static_cast<int64_t>(out.bytes.size()));
      EXPECT_EQ(ReadMP4(out, out.bytes.size()).samples.front().wall_ms, KeyAtOrBefore(a, t0_ + 2'500));
    } catch (const Error& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_TRUE(e.Is(*c.error)) << e.what();
    }
    EXPECT_EQ(m.Readers(a), 0);
  }
  // A failing sink releases the export's segments all the same.
  {
    auto ex = m.PrepareExport("cam1", t0_, t0_ + 20'000);
    testing::MemoryFile broken;
    broken.fail_writes = true;
    EXPECT_THROW(ex->WriteTo(broken), Error);
  }
  EXPECT_EQ(m.Readers(a), 0);
}

TEST_F(EventClipTest, FragmentsStartAtKeyframesAndAtLeastEverySecond) {
  // 40 ms frames; keyframes every 600 ms, then every 5 s.
  const testing::Stream stream = testing::StreamOf(codec::Codec::kH264, testing::ReadAll(TAVREL_TESTDATA "/../../codec/testdata/small.h264"));
  for (int gop : {15, 125}) {
    SCOPED_TRACE(gop);
    testing::MemoryFile seg;
    Muxer mux(seg, stream.track, t0_, 0);
    for (int i = 0; i < 250; ++i) {
      Sample s = stream.samples[0];
      s.dur = 3600;
      s.key = i % gop == 0;
      mux.Write(t0_ + 40 * i, {&s, 1});  // one sample a fragment: no grouping in the source
    }
    const std::string rel = "Recordings/cam1/2026-01-01/g" + std::to_string(gop) + ".mp4";
    testing::WriteFile(data() / rel, seg.bytes);
    Manager m(MakeConfig());
    Piece p{{0, "cam1", "hd", t0_, t0_ + 10'000, 0, rel}, ReadFile(data() / rel), {}};
    p.samples = p.info.samples;
    testing::MemoryFile out;
    ClipStats stats;
    m.WriteClip(out, {p}, stats);
    EXPECT_EQ(stats.frames, 250);
    EXPECT_EQ(stats.start, t0_);
    EXPECT_EQ(stats.end, t0_ + 10'000);
    EXPECT_EQ(stats.bytes, static_cast<int64_t>(out.bytes.size()));
    int fragments = 0;
    for (uint64_t at = 0; at < out.bytes.size();) {
      auto box = NextBox(out, at, out.bytes.size());
      ASSERT_TRUE(box);
      fragments += box->type == "moof";
      at = box->end();
    }
    // Every keyframe opens a fragment (17 of them); 5 s groups are cut
    // every second.
    EXPECT_EQ(fragments, gop == 15 ? 17 : 10);
    EXPECT_EQ(ReadMP4(out, out.bytes.size()).samples.size(), 250u);
  }
}

TEST_F(EventClipTest, AnOpenEventOfAScriptedStreamGetsPartsWhileItRunsAndTheLastWhenItCloses) {
  const int64_t start = clock_.NowMs();
  Config c = MakeConfig();
  c.mono = [this, start] { return milliseconds(clock_.NowMs() - start); };  // no clock jumps
  Manager m(std::move(c));
  m.Sync({"cam1"});
  ASSERT_TRUE(testing::WaitUntil([&] { return camera_.Subscribers("hd") == 1; }));
  const testing::Frames frames(TAVREL_TESTDATA "/../../codec/testdata/");
  int frame = 0;
  // 10 frames a second, a keyframe each second, arriving at their times.
  auto play_until = [&](int64_t t) {
    for (; start + int64_t{frame} * 100 <= t; ++frame) {
      clock_.Set(start + int64_t{frame} * 100);
      camera_.Deliver("hd", frames.At(frame, 10, 10));
      if (m.Load("cam1|hd")->backlog > 512) ASSERT_TRUE(testing::WaitUntil([&] { return m.Load("cam1|hd")->backlog < 64; }));
    }
  };
  const int64_t s = start + 15'000, e = s + 720'000;
  store::Event row = Row("long", s, s);
  row.open = true;
  store::PutEvent(*store_, row);
  m.EventUpdate({row.id, "cam1", row.kind, s, s, true});
  auto parts = [&] { return store::EventClips(*store_, "long").size(); };
  play_until(s + 700'000);
  ASSERT_TRUE(testing::WaitUntil([&] { return parts() == 2; })) << parts();
  row.end_ms = e;
  row.open = false;
  store::PutEvent(*store_, row);
  m.EventUpdate({row.id, "cam1", row.kind, s, e, false});
  play_until(e + 140'000);  // the segment holding the end finishes (segments last a minute or so)
  ASSERT_TRUE(testing::WaitUntil([&] { return parts() == 3; })) << parts();
  const auto clips = store::EventClips(*store_, "long");
  EXPECT_LE(clips[0].start_ms, s - 10'000);
  EXPECT_GE(clips[1].start_ms, s + 299'000);
  EXPECT_LE(clips[1].start_ms, s + 300'000);
  EXPECT_GE(clips[2].end_ms, e + 10'000);
  EXPECT_GE(clips[2].post_roll_ms, 10'000);
  for (const auto& clip : clips) EXPECT_FALSE(clip.truncated) << clip.part;
  // The hold goes just after the last part's row is stored.
  EXPECT_TRUE(testing::WaitUntil([&] { return !m.Holding("long"); }));
}

TEST_F(EventClipTest, TimesOfAStoredClip) {
  const testing::Stream stream = testing::StreamOf(codec::Codec::kH264, testing::ReadAll(TAVREL_TESTDATA "/../../codec/testdata/small.h264"));
  std::vector<Sample> samples;
  for (int i = 0; i < 150; ++i) samples.push_back({stream.samples[0].data, 3600, i % 50 == 0});
  testing::MemoryFile f;
  Muxer mux(f, stream.track, t0_, 150 * 3600);
  mux.Write(t0_, samples);
  testing::WriteFile(data() / "Events/d/c.mp4", f.bytes);
  Manager m(MakeConfig());
  store::EventClip row;
  row.path = "Events/d/c";
  const ClipTimes t = m.Times(row);
  EXPECT_DOUBLE_EQ(t.duration, 6.0);
  ASSERT_EQ(t.samples.size(), 150u);
  EXPECT_DOUBLE_EQ(t.samples.front(), 0);
  EXPECT_NEAR(t.samples.back(), 5.96, 1e-9);
  EXPECT_EQ(t.keyframes, (std::vector<double>{0, 2, 4}));
  EXPECT_EQ(t.codec, "H264");
  row.path = "Events/d/missing";
  EXPECT_THROW(m.Times(row), Error);
}

}  // namespace
}  // namespace tavrel::recording
