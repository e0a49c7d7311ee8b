#include "analysis/pictures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "testkit/log_capture.h"
#include "testkit/tempdir.h"
#include "vision/img/picture_testing.h"
#include "vision/pipeline/observation.h"

namespace tavrel::analysis {
namespace {

namespace fs = std::filesystem;
using img::testing::NoiseNv12;
using img::testing::NoiseRgb;

// 2026-12-31T23:30:00Z: 00:30 on 1 January 2027 one hour east of UTC.
constexpr int64_t kNewYearEastMs = 1798759800000;

base::Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Width and height as libturbojpeg decodes them; {0, 0} when it cannot.
std::pair<int, int> DecodedSize(const base::Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) != 0) w = h = 0;
  std::vector<uint8_t> rgb(size_t(std::max(w, 1)) * size_t(std::max(h, 1)) * 3);
  if (w > 0 && tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) w = h = 0;
  tjDestroy(tj);
  return {w, h};
}

// The quantisation tables of a JPEG (DQT segments), by table number.
std::map<int, std::vector<int>> QuantTables(const base::Bytes& jpeg) {
  std::map<int, std::vector<int>> out;
  size_t at = 2;  // after SOI
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const int marker = jpeg[at + 1];
    const size_t len = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (marker == 0xDA || at + 2 + len > jpeg.size()) break;  // start of scan
    if (marker == 0xDB) {
      for (size_t p = at + 4; p < at + 2 + len;) {
        const int precision = jpeg[p] >> 4, id = jpeg[p] & 15;
        ++p;
        std::vector<int>& t = out[id];
        for (int i = 0; i < 64; ++i, p += precision ? 2 : 1)
          t.push_back(precision ? jpeg[p] << 8 | jpeg[p + 1] : jpeg[p]);
      }
    }
    at += 2 + len;
  }
  return out;
}

// The tables libturbojpeg itself writes at that quality.
std::map<int, std::vector<int>> TurboTables(int quality) {
  const img::RGB ref = NoiseRgb(16, 16);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, ref.pix().data(), 16, 0, 16, TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0), 0);
  base::Bytes jpeg(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return QuantTables(jpeg);
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PicturesTest : public ::testing::Test {
 protected:
  store::Event Row(std::string id = "evt_00000000000000a1", int64_t start = kNewYearEastMs) {
    return store::Event{.id = std::move(id), .kind = "person_any", .did = "101", .start_ms = start};
  }
  fs::path File(const std::string& rel) const { return dir_ / rel; }

  testkit::TempDir dir_;
};

TEST_F(PicturesTest, FoldersFollowTheUtcDateWhateverTheZone) {
  // A zone one hour east: the local date is already 1 January.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  const time_t t = time_t(kNewYearEastMs / 1000);
  struct tm local {};
  ::localtime_r(&t, &local);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_mon, 0);
  EXPECT_EQ(SnapshotName(Row()), "events/2026/12/31/evt_00000000000000a1.jpg");
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();

  // Times no camera sends still name a four-digit year.
  EXPECT_EQ(SnapshotName(Row("evt_1", 0)), "events/1970/01/01/evt_1.jpg");
  EXPECT_EQ(SnapshotName(Row("evt_1", -86'400'001)), "events/1970/01/01/evt_1.jpg");
  EXPECT_EQ(SnapshotName(Row("evt_1", INT64_MAX)), "events/9999/12/31/evt_1.jpg");
  EXPECT_EQ(SnapshotName(Row("evt_1", 951'782'400'000)), "events/2000/02/29/evt_1.jpg");
}

TEST_F(PicturesTest, SnapshotPathIsTheOnlyDoorFromAStoredPath) {
  const struct {
    std::string rel;
    bool ok;
  } cases[] = {
      {"", false},
      {"events", false},
      {"events/", true},  // names the folder: readers find no file there
      {"events/2026/12/31/evt_1.jpg", true},
      {"events/2026/x.face.jpg", true},
      {"events/missing/never-written.jpg", true},  // existence is not looked at
      {"events/./x.jpg", true},
      {"Events/2026/x.jpg", false},
      {"EVENTS/x.jpg", false},
      {"event/x.jpg", false},
      {"x/events/x.jpg", false},
      {"/events/x.jpg", false},
      {"/etc/passwd", false},
      {"events/../tavrel.db", false},
      {"events/2026/..", false},
      {"events/a..b.jpg", false},  // ".." anywhere
      {"..", false},
      {"events\\x.jpg", false},
      {"events/2026\\..\\x.jpg", false},
      {std::string("events/x\0.jpg", 13), false},
  };
  for (const auto& c : cases) {
    const auto p = SnapshotPath(dir_.path(), c.rel);
    EXPECT_EQ(p.has_value(), c.ok) << c.rel;
    if (p) {
      EXPECT_EQ(*p, dir_.path() / c.rel);
    }
  }
}

// Every accepted path, of all the ways to string these pieces together,
// stays inside the events folder.
TEST_F(PicturesTest, NoAcceptedPathLeavesTheEventsFolder) {
  const std::vector<std::string> pieces = {"events", "/", "..", ".", "x", "\\", std::string(1, '\0'), "//"};
  const fs::path events = (dir_.path() / "events").lexically_normal();
  int accepted = 0;
  std::vector<size_t> at(5, 0);
  for (;;) {
    std::string rel;
    for (size_t i : at) rel += i == 0 ? "" : pieces[i - 1];
    if (const auto p = SnapshotPath(dir_.path(), rel)) {
      ++accepted;
      const std::string normal = p->lexically_normal().string();
      EXPECT_TRUE(normal.starts_with(events.string())) << rel;
      EXPECT_EQ(normal.find('\0'), std::string::npos) << rel;
    }
    size_t k = 0;
    while (k < at.size() && ++at[k] > pieces.size()) at[k++] = 0;
    if (k == at.size()) break;
  }
  EXPECT_GT(accepted, 100);
}

TEST_F(PicturesTest, FaceAndThumbnailNames) {
  EXPECT_EQ(FacePathOf("events/2026/x.jpg"), "events/2026/x.face.jpg");
  EXPECT_EQ(FacePathOf("events/2026/x"), "events/2026/x.face.jpg");  // no ".jpg": appended to the whole
  EXPECT_EQ(FacePathOf(".jpg"), ".face.jpg");
  EXPECT_EQ(FacePathOf("jpg"), "jpg.face.jpg");
  EXPECT_EQ(ThumbPathOf("events/2026/x.jpg", "s"), "events/2026/x_s.jpg");
  EXPECT_EQ(ThumbPathOf("events/2026/x.jpg", "m"), "events/2026/x_m.jpg");
}

TEST_F(PicturesTest, HdSnapshotIsScaledTo1920AtQuality82) {
  const img::NV12 hd = NoiseNv12(3840, 2160);
  const img::RGB sd = NoiseRgb(640, 360);
  store::Event row = Row();
  Snapshot(dir_.path(), row, &sd, &hd);
  ASSERT_EQ(row.snapshot, "events/2026/12/31/evt_00000000000000a1.jpg");
  const base::Bytes jpeg = ReadBytes(File(row.snapshot));
  EXPECT_EQ(DecodedSize(jpeg), std::make_pair(1920, 1080));
  EXPECT_EQ(QuantTables(jpeg), TurboTables(82));
  EXPECT_NE(QuantTables(jpeg), TurboTables(80));  // the tables tell the qualities apart
}

TEST_F(PicturesTest, SdSnapshotAndFaceCropQualities) {
  const img::RGB sd = NoiseRgb(640, 360);
  store::Event row = Row();
  Snapshot(dir_.path(), row, &sd, nullptr);
  const base::Bytes snap = ReadBytes(File(row.snapshot));
  EXPECT_EQ(DecodedSize(snap), std::make_pair(640, 360));
  EXPECT_EQ(QuantTables(snap), TurboTables(80));

  vision::pipeline::Observation o;
  o.face_crop = std::make_shared<img::RGB>(NoiseRgb(112, 112));
  o.face_quality = 0.5f;
  float face_q = 0;
  FaceCrop(dir_.path(), row, face_q, o);
  const base::Bytes face = ReadBytes(File("events/2026/12/31/evt_00000000000000a1.face.jpg"));
  EXPECT_EQ(DecodedSize(face), std::make_pair(112, 112));
  EXPECT_EQ(QuantTables(face), TurboTables(90));
  EXPECT_EQ(face_q, 0.5f);
}

TEST_F(PicturesTest, FaceCropOnlyWhenStrictlyBetter) {
  store::Event row = Row();
  row.snapshot = "events/2026/x";  // no ".jpg": the crop is "x.face.jpg"
  const fs::path face = File("events/2026/x.face.jpg");
  vision::pipeline::Observation o;
  o.face_crop = std::make_shared<img::RGB>(NoiseRgb(40, 48));
  float face_q = 0;

  // Each step: the crop's quality, and whether the file must appear (it is
  // removed before each step) with the best quality after it.
  const struct {
    float quality;
    bool written;
    float best;
  } steps[] = {
      {0, false, 0},                             // the first crop of quality 0 is not better than none
      {0.4f, true, 0.4f},  {0.4f, false, 0.4f},  // equal is not better
      {0.3f, false, 0.4f}, {0.41f, true, 0.41f},
  };
  for (const auto& step : steps) {
    fs::remove(face);
    o.face_quality = step.quality;
    FaceCrop(dir_.path(), row, face_q, o);
    EXPECT_EQ(fs::exists(face), step.written) << step.quality;
    EXPECT_EQ(face_q, step.best) << step.quality;
  }

  // Without a snapshot path, or a crop to write, nothing is written.
  fs::remove(face);
  o.face_quality = 0.9f;
  store::Event bare = Row();
  FaceCrop(dir_.path(), bare, face_q, o);
  o.face_crop = std::make_shared<img::RGB>();
  FaceCrop(dir_.path(), row, face_q, o);
  o.face_crop.reset();
  FaceCrop(dir_.path(), row, face_q, o);
  EXPECT_FALSE(fs::exists(face));
  EXPECT_EQ(face_q, 0.41f);
}

// Frames the snapshot must refuse, or take, without reading past a plane.
TEST_F(PicturesTest, FramesOfEverySize) {
  const auto rgb = [](int64_t w, int64_t h) { return std::make_shared<img::RGB>(NoiseRgb(w, h)); };
  const auto nv12 = [](int64_t w, int64_t h) { return std::make_shared<img::NV12>(NoiseNv12(w, h)); };
  // A frame as big as 65535 x 65535 over a small buffer cannot even be
  // made: the picture types check the buffer against the sides.
  EXPECT_FALSE(img::NV12::FromBuffer(65534, 65534, base::Bytes(64)));
  EXPECT_FALSE(img::RGB::FromPixels(65535, 65535, base::Bytes(64)));
  EXPECT_FALSE(img::NV12::FromBuffer(1, 1, base::Bytes(1)));

  const struct {
    const char* what;
    std::shared_ptr<img::RGB> sd;
    std::shared_ptr<img::NV12> hd;
    std::pair<int, int> stored;  // {0, 0}: no picture
  } cases[] = {
      {"nothing", nullptr, nullptr, {0, 0}},
      {"0x0 SD", rgb(0, 0), nullptr, {0, 0}},
      {"0x0 HD", nullptr, nv12(0, 0), {0, 0}},
      {"4x0 SD, 0x0 HD", std::make_shared<img::RGB>(img::RGB::Black(4, 0)), nv12(0, 0), {0, 0}},
      {"1x1 SD", rgb(1, 1), nullptr, {1, 1}},
      {"2x2 HD", nullptr, nv12(2, 2), {2, 2}},
      {"0x0 HD falls back to SD", rgb(3, 5), nv12(0, 0), {3, 5}},
      {"HD 2x1920 wins over SD", rgb(8, 8), nv12(2, 1920), {2, 1920}},
      {"tall HD scaled by its longer side", nullptr, nv12(1080, 3840), {540, 1920}},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    store::Event row = Row();
    Snapshot(dir.path(), row, c.sd.get(), c.hd.get());
    if (c.stored.first == 0) {
      EXPECT_EQ(row.snapshot, "") << c.what;
      EXPECT_FALSE(fs::exists(dir / "events")) << c.what;
    } else {
      ASSERT_EQ(row.snapshot, SnapshotName(row)) << c.what;
      EXPECT_EQ(DecodedSize(ReadBytes(dir / row.snapshot)), c.stored) << c.what;
    }
  }
}

TEST_F(PicturesTest, FoldersAre0700AndFiles0600WhateverTheUmask) {
  const mode_t old = ::umask(022);
  const img::RGB sd = NoiseRgb(32, 32);
  store::Event row = Row();
  Snapshot(dir_.path(), row, &sd, nullptr);
  vision::pipeline::Observation o;
  o.face_crop = std::make_shared<img::RGB>(NoiseRgb(8, 8));
  o.face_quality = 1;
  float face_q = 0;
  FaceCrop(dir_.path(), row, face_q, o);
  ::umask(old);

  for (const char* d : {"events", "events/2026", "events/2026/12", "events/2026/12/31"}) {
    EXPECT_EQ(ModeOf(File(d)), 0700u) << d;
  }
  EXPECT_EQ(ModeOf(File(row.snapshot)), 0600u);
  EXPECT_EQ(ModeOf(File(FacePathOf(row.snapshot))), 0600u);
  // Only the two pictures: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(File("events/2026/12/31")), fs::directory_iterator()), 2);
}

TEST_F(PicturesTest, WritePrivateNeverFollowsALinkNorLeavesTheFolder) {
  // A link planted at the temporary name is replaced, not written through.
  fs::create_directories(File("events/2026"));
  std::ofstream(File("outside.txt")) << "keep";
  fs::create_symlink(File("outside.txt"), File("events/2026/x.jpg.tmp"));
  const base::Bytes bytes = {1, 2, 3};
  WritePrivate(dir_.path(), "events/2026/x.jpg", bytes);
  EXPECT_EQ(ReadBytes(File("events/2026/x.jpg")), bytes);
  EXPECT_EQ(ReadBytes(File("outside.txt")), (base::Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::is_symlink(File("events/2026/x.jpg")));

  EXPECT_THROW(WritePrivate(dir_.path(), "events/../x.jpg", bytes), Error);
  EXPECT_THROW(WritePrivate(dir_.path(), "x.jpg", bytes), Error);
  EXPECT_FALSE(fs::exists(File("x.jpg")));
}

TEST_F(PicturesTest, AFailedFirstWriteLeavesNoPathAndAFailedReplacementKeepsTheOld) {
  testkit::LogCapture log;
  const img::RGB sd = NoiseRgb(16, 16);

  // "events" is a file: no folder can be made under it.
  std::ofstream(File("events")) << "x";
  store::Event row = Row();
  Snapshot(dir_.path(), row, &sd, nullptr);
  EXPECT_EQ(row.snapshot, "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::HasSubstr("event snapshot not written"));
  EXPECT_THAT(log.Lines()[0], ::testing::HasSubstr("event_id=evt_00000000000000a1"));
  EXPECT_THAT(log.Lines()[0], ::testing::HasSubstr("kind="));

  // A later snapshot of the same event tries again.
  fs::remove(File("events"));
  Snapshot(dir_.path(), row, &sd, nullptr);
  ASSERT_EQ(row.snapshot, SnapshotName(row));
  const base::Bytes first = ReadBytes(File(row.snapshot));

  // The replacement fails (a folder sits at the temporary name): the older
  // picture and its path stay.
  fs::create_directories(File(row.snapshot + ".tmp/x"));
  const img::RGB other = NoiseRgb(16, 16, 7);
  Snapshot(dir_.path(), row, &other, nullptr);
  EXPECT_EQ(row.snapshot, SnapshotName(row));
  EXPECT_EQ(ReadBytes(File(row.snapshot)), first);
  EXPECT_EQ(log.Lines().size(), 2u);

  // A face crop that cannot be written logs and keeps the best quality.
  fs::create_directories(File(FacePathOf(row.snapshot) + ".tmp/x"));
  vision::pipeline::Observation o;
  o.face_crop = std::make_shared<img::RGB>(NoiseRgb(8, 8));
  o.face_quality = 0.7f;
  float face_q = 0.2f;
  FaceCrop(dir_.path(), row, face_q, o);
  EXPECT_EQ(face_q, 0.2f);
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_THAT(log.Lines()[2], ::testing::HasSubstr("event face crop not written"));
}

TEST_F(PicturesTest, AStartWithoutFramesWritesNothingUntilAFrameComes) {
  store::Event row = Row();
  Snapshot(dir_.path(), row, nullptr, nullptr);
  EXPECT_EQ(row.snapshot, "");
  EXPECT_FALSE(fs::exists(File("events")));
  // A path set ahead of a frame that proves unusable names no picture.
  row.snapshot = SnapshotName(row);
  const img::NV12 empty;
  Snapshot(dir_.path(), row, nullptr, &empty);
  EXPECT_EQ(row.snapshot, "");
  const img::NV12 hd = NoiseNv12(64, 36);
  Snapshot(dir_.path(), row, nullptr, &hd);
  EXPECT_EQ(row.snapshot, SnapshotName(row));
  EXPECT_EQ(DecodedSize(ReadBytes(File(row.snapshot))), std::make_pair(64, 36));
}

TEST(RemovePicturesTest, RemovesExactlyTheFourFiles) {
  testkit::TempDir dir;
  const auto touch = [&](const std::string& rel) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << "x";
  };
  const std::vector<std::string> mine = {"events/2026/x.jpg", "events/2026/x.face.jpg", "events/2026/x_s.jpg",
                                         "events/2026/x_m.jpg"};
  const std::vector<std::string> others = {"events/2026/x_l.jpg", "events/2026/xy.jpg", "events/2026/x.jpg.bak",
                                           "events/2026/y_s.jpg"};
  for (const auto& f : mine) touch(f);
  for (const auto& f : others) touch(f);
  RemovePictures(dir.path(), "events/2026/x.jpg");
  for (const auto& f : mine) EXPECT_FALSE(fs::exists(dir / f)) << f;
  for (const auto& f : others) EXPECT_TRUE(fs::exists(dir / f)) << f;
  // Paths outside "events/" are never touched, nor folders.
  touch("x.jpg");
  RemovePictures(dir.path(), "x.jpg");
  RemovePictures(dir.path(), "events/../x.jpg");
  EXPECT_TRUE(fs::exists(dir / "x.jpg"));
  RemovePictures(dir.path(), "events/2026");
  EXPECT_TRUE(fs::is_directory(dir / "events/2026"));
}

}  // namespace
}  // namespace tavrel::analysis
