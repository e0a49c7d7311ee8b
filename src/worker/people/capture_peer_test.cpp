// The people routes of this part under `tavrel serve` with the real RTSP
// camera: a face sample from the camera's live keyframe, and the exact
// framing of a job's event stream as curl -N reads it (one "done" event of
// an ended job; the 13-byte keep-alive of a job that waits).
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "testkit/process.h"
#include "vision/gallery/store.h"
#include "worker/cameras/served_camera_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr int kNet = 117;
constexpr char kEnded[] = "job_00000000000000a1";
constexpr char kQueued[] = "job_00000000000000a2";

class PeopleCapturePeer : public testing::ServedCameraTest {
 protected:
  void SetUp() override {
    Serve(kNet, {"--main", "/stream1"}, [](const std::string& url) {
      return json::Json({{"provider", "rtsp"}, {"name", "Porch"}, {"url", url + "/stream1"}});
    });
  }
  // Before the hub starts: the gallery with a job that ended and one that
  // waits in the queue (this hub has no models, so it never runs).
  void Pair(const std::filesystem::path& data_dir) override {
    ServedCameraTest::Pair(data_dir);
    {
      auto s = store::Store::Open(data_dir);
      gallery::Store::Open(data_dir / "gallery", s->GalleryKey())->Close();
    }
    auto r = testkit::Run({"sqlite3", "-batch", (data_dir / "gallery" / "gallery.db").string(),
                           "INSERT INTO jobs (id, kind, state, done, total, accepted, created_at, started_at, "
                           "finished_at) VALUES ('" +
                               std::string(kEnded) +
                               "', 'reembed', 'completed', 2, 2, 2, 1700000000, 1700000001, 1700000002), ('" + kQueued +
                               "', 'reembed', 'queued', 0, 3, 0, 1700000003, NULL, NULL)"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  // A stream read until it ends or max_seconds pass: its bytes, and the
  // reply's head in lower case.
  struct Streamed {
    std::string head, bytes;
  };
  Streamed Stream(const std::string& path, int max_seconds) {
    const auto head = dir_ / "head.txt", body = dir_ / "body.txt";
    // A client that offers only h2, as the event stream's reader.
    auto argv = H2OnlyArgv(net_->hub.name(), &owner_, "GET", path, "", max_seconds);
    argv.insert(argv.end(), {"--head", head.string(), "--out", body.string()});
    testkit::Run(argv);
    auto read = [](const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    Streamed out{read(head), read(body)};
    for (char& c : out.head) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
};

TEST_F(PeopleCapturePeer, AFaceSampleFromTheLiveKeyframe) {
  if (IsSkipped() || HasFatalFailure()) return;
  const Curled made = Curl("POST", "/v1/people", R"({"name":"Ana Captured","consent":true})");
  ASSERT_EQ(made.status, 201) << made.text << hub_->Log();
  const std::string pid = made.body["id"];
  const std::string capture = "/v1/people/" + pid + "/samples/capture";
  const std::string body = json::Json({{"did", did_}, {"type", "face"}}).dump();
  // The first capture dials the camera; its first keyframe may take a moment.
  Curled cap;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        cap = Curl("POST", capture, body);
        return cap.status == 201;
      },
      seconds(60)))
      << cap.text << hub_->Log();
  EXPECT_EQ(cap.body["source"], "camera");
  EXPECT_EQ(cap.body["status"], "pending");
  const Curled list = Curl("GET", "/v1/people/" + pid + "/samples");
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["id"], cap.body["id"]);
  EXPECT_EQ(list.body["items"][0]["source"], "camera");
  // The picture is a JPEG of the camera's frame.
  const Curled original = Curl("GET", "/v1/samples/" + cap.body["id"].get<std::string>() + "/original");
  EXPECT_EQ(original.status, 200);
  EXPECT_TRUE(original.text.starts_with("\xff\xd8\xff")) << original.text.substr(0, 8);
  EXPECT_EQ(int64_t(original.text.size()), cap.body["size"].get<int64_t>());
  EXPECT_EQ(hub_->Log().find("Ana Captured"), std::string::npos);
}

TEST_F(PeopleCapturePeer, JobStreamsToAClientOfferingOnlyH2) {
  if (IsSkipped() || HasFatalFailure()) return;
  const Curled job = Curl("GET", std::string("/v1/enrollments/") + kEnded);
  ASSERT_EQ(job.status, 200) << job.text << hub_->Log();
  EXPECT_EQ(job.body["state"], "completed");
  // An ended job: one "done" event with the job on one data line, then the end.
  const Streamed ended = Stream(std::string("/v1/enrollments/") + kEnded + "/events", 20);
  EXPECT_TRUE(ended.head.starts_with("http/2 200")) << ended.head;
  EXPECT_NE(ended.head.find("content-type: text/event-stream"), std::string::npos) << ended.head;
  EXPECT_NE(ended.head.find("cache-control: no-store"), std::string::npos) << ended.head;
  EXPECT_EQ(ended.bytes, "event: done\ndata: " + job.body.dump() + "\n\n");
  // A job that waits: nothing for 15 s, then the comment of 13 bytes.
  const Streamed waiting = Stream(std::string("/v1/enrollments/") + kQueued + "/events", 18);
  EXPECT_EQ(waiting.bytes, ": keepalive\n\n") << hub_->Log();
  EXPECT_EQ(waiting.bytes.size(), 13u);
  EXPECT_EQ(Curl("GET", std::string("/v1/enrollments/") + kQueued).body["state"], "queued");
}

}  // namespace
}  // namespace tavrel::worker
