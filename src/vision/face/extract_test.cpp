#include <gtest/gtest.h>

#include <stop_token>

#include "base/error.h"
#include "vision/detect/detector.h"
#include "vision/face/analyzer.h"
#include "vision/face/face_testing.h"
#include "vision/face/yunet.h"
#include "vision/gallery/cosine/cosine.h"
#include "vision/gallery/source.h"
#include "vision/img/jpeg_encode.h"
#include "vision/img/still.h"

namespace tavrel::vision::face {
namespace {

using testing::ErrorOf;
using testing::ModelFile;
using testing::Solid;
using testing::Texture;

base::Bytes Jpeg(const img::RGB& pic) { return img::EncodeJpeg(pic, 95).value(); }

// A real JPEG header claiming w x h, cut right after its scan header: no
// pixel data at all.
base::Bytes JpegClaiming(uint16_t w, uint16_t h) {
  base::Bytes j = Jpeg(Texture(16, 16));
  for (size_t i = 0; i + 3 < j.size(); ++i) {
    if (j[i] != 0xff) continue;
    if (j[i + 1] == 0xc0) {  // SOF0: length, precision, height, width
      j[i + 5] = uint8_t(h >> 8), j[i + 6] = uint8_t(h), j[i + 7] = uint8_t(w >> 8), j[i + 8] = uint8_t(w);
    }
    if (j[i + 1] == 0xda) {  // SOS: keep its own segment only
      j.resize(i + 2 + (size_t(j[i + 2]) << 8 | j[i + 3]));
      return j;
    }
  }
  throw std::runtime_error("no SOS");
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffff;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

void Chunk(base::Bytes& out, const char* type, const base::Bytes& data) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(data.size() >> s));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uint32_t crc = Crc32(&out[start], out.size() - start);
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(crc >> s));
}

// A PNG signature, an IHDR for a w x h RGB picture, an empty IDAT and IEND.
base::Bytes PngClaiming(uint32_t w, uint32_t h) {
  base::Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  base::Bytes ihdr;
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(uint8_t(v >> s));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", {});
  Chunk(png, "IEND", {});
  return png;
}

class ExtractTest : public testing::ModelsTest {
 protected:
  gallery::Extraction Extract(Analyzer& a, const std::string& source, const base::Bytes& bytes) {
    gallery::WithSource scope(source);
    return a.Extract({}, "face", bytes);
  }
};

TEST_F(ExtractTest, ModelsAndModalities) {
  auto det = Scrfd("scrfd_face_a.onnx");
  Analyzer a(*det, emb());
  EXPECT_EQ(a.Model("face"), (gallery::ModelTag{"adaface_ir101", "ir101-wf12m-1"}));
  EXPECT_EQ(a.Model("body"), (gallery::ModelTag{"none", "0"}));
  EXPECT_EQ(ErrorOf([&] { a.Extract({}, "body", Jpeg(Texture(320, 320))); }), "face: modality not supported yet");
}

TEST_F(ExtractTest, PreAlignedCropsOnlyFromServerSources) {
  auto det = Scrfd("scrfd_face_a.onnx");
  Analyzer a(*det, emb());
  const base::Bytes bytes = Jpeg(Texture(112, 112));
  for (const char* source : {"tag", "event", "relabel"}) {
    gallery::Extraction x = Extract(a, source, bytes);
    EXPECT_EQ(x.reason, "") << source;
    EXPECT_EQ(x.quality, 0.5f);
    EXPECT_EQ(x.pose, "front");
    EXPECT_EQ(x.lighting, "day");
    const auto [plain, masked] = a.EmbedAligned(*img::FromImage(bytes, kMaxExtractPixels));
    EXPECT_EQ(x.embeddings["plain"], plain);
    EXPECT_EQ(x.embeddings["masked"], masked);
    EXPECT_EQ(x.masked, gallery::Cosine(plain, masked) >= a.thresholds().mask_invariance);
    ASSERT_GT(x.thumb.size(), 2u);
    EXPECT_EQ(img::ReadStillHeader(x.thumb)->w, 112);
  }
  // From the phone, or without a source, the same bytes go through
  // detection: the face is far too small.
  for (const char* source : {"phone", ""}) {
    gallery::Extraction x = Extract(a, source, bytes);
    EXPECT_EQ(x.reason, "too_small") << source;
    EXPECT_TRUE(x.embeddings.empty());
    EXPECT_TRUE(x.thumb.empty());
  }
}

TEST_F(ExtractTest, RefusesHugePicturesByTheirHeaderAlone) {
  auto det = Scrfd("scrfd_face_a.onnx");
  Analyzer a(*det, emb());
  const base::Bytes jpeg = JpegClaiming(10000, 5001), png = PngClaiming(10000, 5001);
  ASSERT_EQ(img::ReadStillHeader(jpeg)->h, 5001);
  ASSERT_EQ(img::ReadStillHeader(png)->h, 5001);
  EXPECT_EQ(ErrorOf([&] { a.Extract({}, "face", jpeg); }), "face: image of 10000×5001 is too large");
  EXPECT_EQ(ErrorOf([&] { a.Extract({}, "face", png); }), "face: image of 10000×5001 is too large");
  // 50,000,000 pixels are allowed: the JPEG decoder fills the missing
  // scan, the PNG without data fails to decode.
  EXPECT_EQ(ErrorOf([&] { a.Extract({}, "face", JpegClaiming(10000, 5000)); }), "(no error)");
  EXPECT_EQ(a.Extract({}, "face", PngClaiming(10000, 5000)).reason, "no_face");
  EXPECT_EQ(a.Extract({}, "face", base::Bytes{1, 2, 3}).reason, "no_face");
}

TEST_F(ExtractTest, PersonGate) {
  auto det = Scrfd("scrfd_faces_ab.onnx");
  Analyzer a(*det, emb());
  // Face A is centred at (128, 105), face B at (224, 105).
  const base::Bytes bytes = Jpeg(Texture(320, 320));
  EXPECT_EQ(Extract(a, "camera", bytes).reason, "no_person");  // no finder
  std::vector<img::Rect> people;
  int calls = 0;
  a.set_persons([&](const img::RGB& pic) {
    ++calls;
    EXPECT_EQ(pic.w(), 320);
    return people;
  });
  EXPECT_EQ(Extract(a, "guided", bytes).reason, "no_person");
  // Head region of (78, 60, 178, 320): x 68..188, y 47..190.
  people = {{78, 60, 178, 320}};
  for (const char* source : {"camera", "event", "relabel", "guided", "tag"}) {
    gallery::Extraction x = Extract(a, source, bytes);
    EXPECT_EQ(x.reason, "") << source;
    EXPECT_EQ(x.embeddings.size(), 2u);
    EXPECT_EQ(x.embeddings["plain"].size(), 512u);
    EXPECT_NE(x.embeddings["plain"], x.embeddings["masked"]);
    EXPECT_GT(x.quality, 0);
    EXPECT_EQ(x.pose, "front");
    EXPECT_EQ(x.lighting, "day");
    EXPECT_EQ(img::ReadStillHeader(x.thumb)->w, 112);
  }
  people.push_back({174, 60, 274, 320});
  EXPECT_EQ(Extract(a, "camera", bytes).reason, "multiple_people");
  // Other sources skip the gate (and the finder).
  const int before = calls;
  EXPECT_EQ(Extract(a, "phone", bytes).reason, "multiple_people");
  EXPECT_EQ(calls, before);
  a.set_persons([](const img::RGB&) -> std::vector<img::Rect> { throw Error("detect: boom"); });
  EXPECT_EQ(ErrorOf([&] { Extract(a, "camera", bytes); }), "detect: boom");
}

// The object detector as the person finder, as the analysis service sets it.
TEST_F(ExtractTest, PersonGateWithTheObjectDetector) {
  auto people = detect::New(rt(), ModelFile("yolox_person.onnx"));
  const std::vector<img::Rect> found = people->PersonBoxes({}, Texture(320, 320), 0.4f);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].x0, 78, 0.01);
  EXPECT_NEAR(found[0].y1, 320, 0.01);
  auto det = Scrfd("scrfd_faces_ab.onnx");
  Analyzer a(*det, emb());
  a.set_persons([&](const img::RGB& pic) { return people->PersonBoxes({}, pic, 0.4f); });
  // Face B lies outside the person's head region; face A is the sample.
  gallery::Extraction x = Extract(a, "camera", Jpeg(Texture(320, 320)));
  EXPECT_EQ(x.reason, "");
  EXPECT_EQ(x.embeddings.size(), 2u);
  people->Close();
}

TEST_F(ExtractTest, KeepsOnlyStrongFaces) {
  // 0.65 passes YuNet's detection threshold (0.6) but not its strong score.
  auto det = NewDetector(rt(), ModelFile("yunet_face_065.onnx"));
  Analyzer a(*det, emb());
  const img::RGB pic = Texture(320, 320);
  std::vector<Face> faces = a.AnalyzeSelect(pic);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_NEAR(faces[0].detection.score, 0.65, 1e-6);
  EXPECT_FALSE(faces[0].embedding.empty());
  EXPECT_EQ(Extract(a, "phone", Jpeg(pic)).reason, "no_face");
}

TEST_F(ExtractTest, QualityReasonsComeWithoutEmbeddings) {
  auto det = Scrfd("scrfd_face_a.onnx");
  Analyzer a(*det, emb());
  const base::Bytes bytes = Jpeg(Solid(320, 320, 200, 150, 100));
  gallery::Extraction x = Extract(a, "phone", bytes);
  EXPECT_EQ(x.reason, "too_blurry");
  const std::vector<Face> faces = a.AnalyzeSelect(*img::FromImage(bytes, kMaxExtractPixels));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(x.quality, faces[0].quality.score);
  EXPECT_EQ(x.masked, faces[0].masked);
  EXPECT_TRUE(x.embeddings.empty());
  EXPECT_TRUE(x.thumb.empty());
  EXPECT_EQ(x.pose, "front");
  EXPECT_EQ(x.lighting, "day");
}

TEST_F(ExtractTest, StopsBeforeTheLastEmbedding) {
  auto det = Scrfd("scrfd_face_a.onnx");
  Analyzer a(*det, emb());
  std::stop_source stop;
  stop.request_stop();
  gallery::WithSource scope("phone");
  EXPECT_EQ(ErrorOf([&] { a.Extract(stop.get_token(), "face", Jpeg(Texture(320, 320))); }),
            "runtime: request canceled");
}

}  // namespace
}  // namespace tavrel::vision::face
