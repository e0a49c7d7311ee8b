#include "worker/liveview/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/files.h"
#include "store/events.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

// A picture of 24-pixel blocks of random colours: box averages and ffmpeg's
// area scaling agree on it wherever a box lies inside one block.
std::vector<uint8_t> Blocks(int w, int h, int channels, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  const int bw = (w + 23) / 24, bh = (h + 23) / 24;
  std::vector<uint8_t> colours(size_t(bw) * bh * channels);
  for (auto& c : colours) c = uint8_t(rng());
  std::vector<uint8_t> px(size_t(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        px[(size_t(y) * w + x) * channels + c] = colours[(size_t(y / 24) * bw + x / 24) * channels + c];
  return px;
}

base::Bytes Jpeg(int w, int h, int subsamp, int format = TJPF_RGB, int flags = 0, int quality = 90) {
  const int channels = tjPixelSize[format];
  auto px = Blocks(w, h, channels);
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(c, px.data(), w, 0, h, format, &out, &size, subsamp, quality, flags), 0) << tjGetErrorStr2(c);
  base::Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(c);
  return jpeg;
}

std::pair<int, int> SizeOf(const base::Bytes& jpeg) {
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs), 0);
  tjDestroy(d);
  return {w, h};
}

void WriteBytes(const fs::path& p, const base::Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST(ThumbTest, ShrinksEveryKindOfJpegToTheWidth) {
  struct Case {
    const char* name;
    base::Bytes jpeg;
    int width;
    std::pair<int, int> want;
  } cases[] = {
      {"Full HD to m", Jpeg(1920, 1080, TJSAMP_420), 640, {640, 360}},
      {"Full HD to s", Jpeg(1920, 1080, TJSAMP_420), 320, {320, 180}},
      {"Grey", Jpeg(800, 600, TJSAMP_GRAY, TJPF_GRAY), 320, {320, 240}},
      {"422 odd size", Jpeg(1001, 333, TJSAMP_422), 640, {640, 212}},
      {"440", Jpeg(700, 500, TJSAMP_440), 320, {320, 228}},
      {"411", Jpeg(777, 555, TJSAMP_411), 320, {320, 228}},
      {"444", Jpeg(650, 2, TJSAMP_444), 640, {640, 1}},
      {"Progressive", Jpeg(1280, 720, TJSAMP_420, TJPF_RGB, TJFLAG_PROGRESSIVE), 640, {640, 360}},
      {"CMYK", Jpeg(900, 300, TJSAMP_444, TJPF_CMYK), 320, {320, 106}},
  };
  for (const auto& c : cases) {
    base::Bytes out;
    ASSERT_NO_THROW(out = RenderThumb(c.jpeg, c.width)) << c.name;
    EXPECT_EQ(SizeOf(out), c.want) << c.name;
  }
}

TEST(ThumbTest, RefusesWhatIsNotAUsablePicture) {
  const base::Bytes good = Jpeg(1920, 1080, TJSAMP_420);
  for (const auto& bad : {base::Bytes{}, base::Bytes{0xff, 0xd8}, base::Bytes(good.begin(), good.begin() + 200),
                          Jpeg(8001, 10, TJSAMP_420), Jpeg(10, 8001, TJSAMP_420)}) {
    EXPECT_THROW(RenderThumb(bad, 640), Error) << bad.size();
  }
  // Cut in the middle of the picture data: a picture or an error, never more.
  const base::Bytes cut(good.begin(), good.begin() + good.size() / 2);
  try {
    EXPECT_EQ(SizeOf(RenderThumb(cut, 640)), std::make_pair(640, 360));
  } catch (const Error&) {
  }
}

// Box averages on a block picture stay within 3 of ffmpeg's area scaling.
TEST(ThumbTest, ShrinkYCbCrAgreesWithFFmpegArea) {
  testkit::TempDir dir;
  const base::Bytes jpeg = Jpeg(1920, 1080, TJSAMP_444, TJPF_RGB, 0, 100);
  WriteBytes(dir / "src.jpg", jpeg);
  auto run = testkit::Run({"ffmpeg", "-v", "error", "-i", (dir / "src.jpg").string(), "-vf",
                           "scale=640:360:flags=area", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.out.size(), 640u * 360 * 3);

  tjhandle d = tjInitDecompress();
  std::vector<uint8_t> planes[3];
  unsigned char* dst[3];
  int strides[3];
  for (int c = 0; c < 3; ++c) {
    strides[c] = tjPlaneWidth(c, 1920, TJSAMP_444);
    planes[c].resize(size_t(strides[c]) * tjPlaneHeight(c, 1080, TJSAMP_444));
    dst[c] = planes[c].data();
  }
  ASSERT_EQ(tjDecompressToYUVPlanes(d, jpeg.data(), jpeg.size(), dst, 1920, strides, 1080, 0), 0);
  tjDestroy(d);
  YCbCrPlanes p{1920, 1080, dst[0], strides[0], dst[1], dst[2], strides[1], 1920, 1080, 1, 1};
  Rgba ours = ShrinkYCbCr(p, 640);
  ASSERT_EQ(ours.height, 360);
  int worst = 0;
  for (size_t i = 0; i < size_t(640) * 360; ++i) {
    for (int c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(int(ours.pixels[i * 4 + c]) - int(uint8_t(run.out[i * 3 + c]))));
    }
    EXPECT_EQ(ours.pixels[i * 4 + 3], 255);
  }
  EXPECT_LE(worst, 3);
}

class ThumbCacheTest : public ::testing::Test {
 protected:
  fs::path Source() const { return dir_ / "events" / "a.jpg"; }
  fs::path Cache() const { return dir_ / "events" / "a_m.jpg"; }
  static struct timespec MTime(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
  }
  testkit::TempDir dir_;
};

TEST_F(ThumbCacheTest, CachesWithTheSourcesTimeAndRendersAgainWhenItChanges) {
  WriteBytes(Source(), Jpeg(1920, 1080, TJSAMP_420));
  const struct timespec first = {1'700'000'000, 123'456'789};
  struct timespec times[2] = {first, first};
  ASSERT_EQ(::utimensat(AT_FDCWD, Source().c_str(), times, 0), 0);
  const base::Bytes made = Thumb(Source(), Cache(), 640);
  EXPECT_EQ(SizeOf(made), std::make_pair(640, 360));
  EXPECT_EQ(MTime(Cache()).tv_sec, first.tv_sec);
  EXPECT_EQ(MTime(Cache()).tv_nsec, first.tv_nsec);
  struct stat st {};
  ::stat(Cache().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A hit is the cache file, whatever it holds.
  WriteBytes(Cache(), {'h', 'i', 't'});
  ::utimensat(AT_FDCWD, Cache().c_str(), times, 0);
  EXPECT_EQ(Thumb(Source(), Cache(), 640), (base::Bytes{'h', 'i', 't'}));

  // The same second, another nanosecond: stale.
  times[0].tv_nsec = times[1].tv_nsec = 123'456'790;
  ::utimensat(AT_FDCWD, Source().c_str(), times, 0);
  EXPECT_EQ(SizeOf(Thumb(Source(), Cache(), 640)), std::make_pair(640, 360));
  EXPECT_EQ(MTime(Cache()).tv_nsec, 123'456'790);
}

TEST_F(ThumbCacheTest, NarrowSourcesComeBackByteForByteAndBigOnesAreNotCached) {
  const base::Bytes narrow = Jpeg(600, 400, TJSAMP_420);
  WriteBytes(Source(), narrow);
  EXPECT_EQ(Thumb(Source(), Cache(), 640), narrow);
  EXPECT_EQ(*base::ReadFile(Cache()), std::string(narrow.begin(), narrow.end()));

  fs::remove(Cache());
  WriteBytes(Source(), Jpeg(8001, 10, TJSAMP_420));
  EXPECT_THROW(Thumb(Source(), Cache(), 640), Error);
  EXPECT_FALSE(fs::exists(Cache()));
  EXPECT_THROW(Thumb(dir_ / "events" / "none.jpg", Cache(), 640), Error);
}

TEST_F(ThumbCacheTest, ConcurrentRendersNeverReadAPartialFile) {
  WriteBytes(Source(), Jpeg(1920, 1080, TJSAMP_420));
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        if (t == 0) {
          // The source changes time now and then: every reader renders again.
          struct timespec times[2] = {{1'700'000'000 + k, 0}, {1'700'000'000 + k, 0}};
          ::utimensat(AT_FDCWD, Source().c_str(), times, 0);
        }
        if (SizeOf(Thumb(Source(), Cache(), 640)) != std::make_pair(640, 360)) ++bad;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  // No temporaries left beside the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "events"), fs::directory_iterator()), 2);
}

class ThumbRouteTest : public CameraApiTest {
 protected:
  void AddEvent(const std::string& id, const std::string& snapshot) {
    store::PutEvent(worker_->store(), store::Event{.id = id, .kind = "motion", .did = "101", .start_ms = 1,
                                                   .snapshot = snapshot});
  }
  ApiReply Thumb(const std::string& target) { return ServeOn(*mux_, "GET", target, ""); }
};

TEST_F(ThumbRouteTest, SizesQueriesAndMissingPictures) {
  const std::string id = "evt_00000000000000a1";
  AddEvent(id, "events/2026/01/02/" + id + ".jpg");
  WriteBytes(config_.data_dir / "events/2026/01/02" / (id + ".jpg"), Jpeg(1920, 1080, TJSAMP_420));
  AddEvent("evt_00000000000000a2", "");
  AddEvent("evt_00000000000000a3", "snaps/x.jpg");
  const std::string base = "/v1/events/" + id + "/thumb";
  struct Case {
    std::string target;
    int status;
    std::string message;  // or the size
  } cases[] = {
      {base, 200, "640x360"},
      {base + "?size=", 200, "640x360"},
      {base + "?size=s&v=17", 200, "320x180"},
      {base + "?size=l", 422, "size is s or m"},
      {base + "?size=%zz", 422, "size is s or m"},
      {base + "?size=s&size=s", 422, "only size=s|m and v"},
      {base + "?v=1&v=2", 422, "only size=s|m and v"},
      {base + "?w=1", 422, "only size=s|m and v"},
      {"/v1/events/evt_00000000000000ff/thumb", 404, "no such event"},
      {"/v1/events/evt_1/thumb", 404, "no such event"},
      {"/v1/events/evt_00000000000000a2/thumb", 404, "no such thumbnail"},
      {"/v1/events/evt_00000000000000a3/thumb", 404, "no such thumbnail"},
  };
  for (const auto& c : cases) {
    auto r = Thumb(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.text.substr(0, 200);
    if (c.status == 200) {
      auto [w, h] = SizeOf(base::Bytes(r.text.begin(), r.text.end()));
      EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), c.message) << c.target;
    } else {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.target;
    }
  }

  // A share without playback may not see it; one with it only for its cameras.
  role_ = Role::kViewer;
  viewer_cameras_ = {"101"};
  EXPECT_EQ(Thumb(base).status, 403);
}

}  // namespace
}  // namespace tavrel::worker
