// The sample routes of the built tavrel under `tavrel serve`, called by curl
// with multipart uploads (-F) as the owner and as share viewers, over
// pictures made by ffmpeg, heif-enc and wrjpgcom.
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "store/store.h"
#include "testkit/certs.h"
#include "vision/gallery/store.h"
#include "vision/skeleton/record.h"
#include "vision/skeleton/skeleton_testing.h"
#include "worker/hub/curl_hub_testing.h"
#include "worker/people/sample_routes.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

class SamplesPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    Serve({.ns_prefix = "smp", .cameras = {"rtsp:porch"}, .perms = {"live", "names", "people"}});
    if (IsSkipped() || HasFatalFailure()) return;
    pics_ = dir_.path() / "pics";
    fs::create_directories(pics_);
    MakePictures();
    // The person and the camera's samples go into the gallery while the
    // hub is stopped: people and camera samples come from other routes.
    ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
    {
      auto s = store::Store::Open(DataDir());
      auto g = gallery::Store::Open(DataDir() / "gallery", s->GalleryKey());
      pid_ = g->CreatePerson("Ann Quuxley", true).id;
      body_ = g->AddSample(pid_, "body", Bytes(pics_ / "face.jpg"), "camera", "user").id;
      skeleton_ = g->AddSample(pid_, "skeleton", Bytes(pics_ / "skeleton.jpg"), "camera", "user").id;
      g->Close();
    }
    Start();
  }

  static base::Bytes Bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(f), {});
  }
  void Run(const std::vector<std::string>& argv) {
    const auto r = testkit::Run(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << r.err;
  }
  void FFmpeg(const std::string& source, const fs::path& out, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out.string());
    Run(argv);
  }
  // The JPEG grown to exactly n bytes by wrjpgcom's comments of filler.
  void Pad(const fs::path& in, const fs::path& out, uintmax_t n) {
    fs::copy_file(in, out, fs::copy_options::overwrite_existing);
    for (uintmax_t size = fs::file_size(out); size < n; size = fs::file_size(out)) {
      // A comment segment adds 4 bytes and its text of at most 65000.
      uintmax_t text = std::min<uintmax_t>(65000, n - size - 4);
      if (const uintmax_t rest = n - size - 4 - text; rest > 0 && rest < 5) text -= 5;
      std::ofstream(pics_ / "filler.txt") << std::string(size_t(text), 'x');
      const auto r = testkit::Run({"wrjpgcom", "-cfile", (pics_ / "filler.txt").string(), out.string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::ofstream(out, std::ios::binary) << r.out;
    }
  }
  void MakePictures() {
    FFmpeg("testsrc=s=640x480", pics_ / "face.jpg");
    FFmpeg("testsrc=s=320x240", pics_ / "face.png");
    FFmpeg("testsrc=s=64x48", pics_ / "anim.gif");
    FFmpeg("color=c=gray:s=12002x2,format=gray,crop=12001:1:0:0", pics_ / "wide.png");  // odd sizes need grey
    FFmpeg("color=c=gray:s=8000x7000", pics_ / "huge.png");
    Run({"heif-enc", "-o", (pics_ / "face.heic").string(), (pics_ / "face.png").string()});
    FFmpeg("nullsrc=s=4000x3000,geq=random(1)*255:128:128", pics_ / "big.jpg", {"-q:v", "2"});
    Pad(pics_ / "big.jpg", pics_ / "exact.jpg", kMaxUploadBytes);
    Pad(pics_ / "big.jpg", pics_ / "over.jpg", kMaxUploadBytes + 1);
    // A skeleton record as the skeleton format writes it: tag, NUL, JSON.
    std::ofstream(pics_ / "record.txt", std::ios::binary)
        << std::string("TAVREL-SKELETON\0", 16) << skeleton::ToJson(skeleton::testing::FullRecord(0));
    const auto r = testkit::Run({"wrjpgcom", "-cfile", (pics_ / "record.txt").string(), (pics_ / "face.jpg").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::ofstream(pics_ / "skeleton.jpg", std::ios::binary) << r.out;
  }

  // curl -F with the fields given; the reply's JSON and status.
  Answer Upload(const testkit::Cert& cert, const std::vector<std::string>& fields) {
    return CurlForm(cert, "/v1/people/" + pid_ + "/samples", fields);
  }
  Answer UploadFile(const std::string& name, const testkit::Cert* cert = nullptr) {
    return Upload(cert ? *cert : account_, {"type=face", "source=phone", "file=@" + (pics_ / name).string()});
  }
  // The body bytes of a GET, saved to out.
  int Download(const testkit::Cert& cert, const std::string& path, const fs::path& out) {
    const Reply r = RunCurl({"ip", "netns", "exec", ns_->name(), "curl", "-sk", "--max-time", "10", "-o", out.string(),
                             "-w", "\n%{http_code}", "--cert", cert.cert_path, "--key", cert.key_path,
                             "https://127.0.0.1:8444" + path});
    return r.status;
  }

  fs::path pics_;
  std::string pid_, body_, skeleton_;
};

TEST_F(SamplesPeerTest, UploadsListsPicturesAndGrantsThroughCurl) {
  const struct {
    std::string file;
    int status;
    std::string code, message;
  } matrix[] = {
      {"face.jpg", 201, "", ""},
      {"face.png", 201, "", ""},
      {"exact.jpg", 201, "", ""},
      {"over.jpg", 413, "too_large", "sample larger than 10 MB"},
      {"anim.gif", 415, "unsupported_media_type", "the file is not a JPEG or PNG image"},
      {"face.heic", 415, "unsupported_media_type", "HEIC is not supported yet; send JPEG or PNG"},
      {"wide.png", 422, "image_too_large", "the image has too many pixels"},
      {"huge.png", 422, "image_too_large", "the image has too many pixels"},
  };
  ASSERT_EQ(fs::file_size(pics_ / "exact.jpg"), kMaxUploadBytes);
  ASSERT_EQ(fs::file_size(pics_ / "over.jpg"), kMaxUploadBytes + 1);
  std::string uploaded;
  for (const auto& c : matrix) {
    const Answer a = UploadFile(c.file);
    EXPECT_EQ(a.status, c.status) << c.file << " " << a.body;
    if (c.status == 201) {
      EXPECT_EQ(a.body["status"], "pending") << c.file;
      if (uploaded.empty()) uploaded = a.body["id"];
    } else {
      EXPECT_EQ(a.body["error"]["code"], c.code) << c.file;
      EXPECT_EQ(a.body["error"]["message"], c.message) << c.file;
    }
  }
  const Answer body_type = Upload(account_, {"type=body", "source=phone", "file=@" + (pics_ / "face.jpg").string()});
  EXPECT_EQ(body_type.body["error"]["code"], "unsupported_type");

  const Answer list = Curl(account_, "GET", "/v1/people/" + pid_ + "/samples");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body["items"].size(), 5u);
  EXPECT_TRUE(list.body["coverage"].is_array());
  // The skeleton sample: its record, and the original still carries it.
  const Answer rec = Curl(account_, "GET", "/v1/samples/" + skeleton_ + "/skeleton");
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(rec.body["format"], "tavrel.skeleton/1");
  EXPECT_EQ(rec.body["view"], "side");
  ASSERT_EQ(Download(account_, "/v1/samples/" + skeleton_ + "/original", pics_ / "got.jpg"), 200);
  EXPECT_NE(testkit::Run({"rdjpgcom", (pics_ / "got.jpg").string()}).out.find("TAVREL-SKELETON"), std::string::npos);
  // A body sample's drawn thumbnail.
  ASSERT_EQ(Download(account_, "/v1/samples/" + body_ + "/thumb", pics_ / "thumb.jpg"), 200);
  const auto probe = testkit::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=width,height", "-of", "csv=p=0", (pics_ / "thumb.jpg").string()});
  EXPECT_EQ(probe.out, "320,240\n");

  // Without weights enrolment says why.
  const Answer enrol = Curl(account_, "POST", "/v1/people/" + pid_ + "/enrollments");
  EXPECT_EQ(enrol.status, 503) << enrol.body;
  EXPECT_EQ(enrol.body["error"]["code"], "analysis_unavailable");
  EXPECT_TRUE(enrol.body["error"]["reason"].is_string() && !enrol.body["error"]["reason"].empty()) << enrol.body;

  // The viewer holding "people" lists and sees thumbnails; uploads and
  // originals stay the owner's.
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/people/" + pid_ + "/samples").status, 200);
  EXPECT_EQ(Download(viewer_, "/v1/samples/" + body_ + "/thumb", pics_ / "v.jpg"), 200);
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/samples/" + skeleton_ + "/skeleton").status, 200);
  EXPECT_EQ(UploadFile("face.jpg", &viewer_).status, 403);
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/samples/" + body_ + "/original").status, 403);
  EXPECT_EQ(Curl(viewer_, "DELETE", "/v1/people/" + pid_ + "/samples/" + uploaded).status, 403);
  EXPECT_EQ(Curl(viewer_, "POST", "/v1/people/" + pid_ + "/enrollments").status, 403);
  const testkit::Cert stranger = testkit::MakeCert(dir_.path(), "stranger", "ec");
  // Keys the hub does not know are refused at the TLS handshake, before
  // any route: no HTTP reply at all.
  EXPECT_EQ(Curl(stranger, "GET", "/v1/people/" + pid_ + "/samples").status, 0);
  EXPECT_EQ(Download(stranger, "/v1/samples/" + body_ + "/thumb", pics_ / "s.jpg"), 0);

  // A deleted sample's thumbnail is gone at once.
  EXPECT_EQ(Curl(account_, "DELETE", "/v1/people/" + pid_ + "/samples/" + body_).status, 204);
  EXPECT_EQ(Curl(account_, "GET", "/v1/samples/" + body_ + "/thumb").status, 404);
  EXPECT_EQ(hub_->Log().find("Quuxley"), std::string::npos);

  // A revoked grant opens nothing: its key is refused like a stranger's.
  ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
  ASSERT_EQ(testkit::Run({"sqlite3", (DataDir() / "tavrel.db").string(), "UPDATE grants SET state = 'revoked'"})
                .exit_code,
            0);
  Start();
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/people/" + pid_ + "/samples").status, 0);
  EXPECT_EQ(Curl(account_, "GET", "/v1/people/" + pid_ + "/samples").status, 200);
}

}  // namespace
}  // namespace tavrel::worker
