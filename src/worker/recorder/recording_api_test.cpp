// The recording, storage and event-video routes over a real manager: every
// refusal, for the owner, a share viewer and with recording off, and what
// the routes that succeed change.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "httpserver/file_reply.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "worker/media/ffmpeg_testing.h"
#include "worker/recorder/recording_api_testing.h"

namespace tavrel::worker {
namespace {

class RecordingApiTest : public testing::RecordingApiFixture {};

const std::string kClip = std::string("/v1/events/") + testing::kClipEvent;

TEST_F(RecordingApiTest, EveryRefusal) {
  enum Who { kOwner, kViewerNoPlayback, kViewerOtherCamera, kOff };
  const std::string from_to = "from=" + std::to_string(t0_) + "&to=";
  struct Case {
    Who who;
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      // Event video
      {kOwner, "GET", kClip + "/timeline?x=1", "", 422, "invalid_request", "no parameters"},
      {kOwner, "GET", kClip + "/thumbnails?size=1", "", 422, "invalid_request", "count and w only"},
      {kOwner, "GET", kClip + "/thumbnails?count=61", "", 422, "invalid_request", "count is 1 to 60, w 64 to 320"},
      {kOwner, "GET", kClip + "/thumbnails?count=0", "", 422, "invalid_request", "count is 1 to 60, w 64 to 320"},
      {kOwner, "GET", kClip + "/thumbnails?w=63", "", 422, "invalid_request", "count is 1 to 60, w 64 to 320"},
      {kOwner, "GET", kClip + "/thumbnails?w=321", "", 422, "invalid_request", "count is 1 to 60, w 64 to 320"},
      {kOwner, "GET", kClip + "/thumbnails?count=2&count=2", "", 422, "invalid_request",
       "count is 1 to 60, w 64 to 320"},
      {kOwner, "GET", kClip + "/frame?t=1&x=1", "", 422, "invalid_request", "t, w and rect only"},
      {kOwner, "GET", kClip + "/frame?t=1&t=1", "", 422, "invalid_request", "t, w and rect only"},
      {kOwner, "GET", kClip + "/frame", "", 422, "invalid_time", "t is seconds from the start of the clip"},
      {kOwner, "GET", kClip + "/frame?t=nan", "", 422, "invalid_time", "t is seconds from the start of the clip"},
      {kOwner, "GET", kClip + "/frame?t=inf", "", 422, "invalid_time", "t is seconds from the start of the clip"},
      {kOwner, "GET", kClip + "/frame?t=1e400", "", 422, "invalid_time", "t is seconds from the start of the clip"},
      {kOwner, "GET", kClip + "/frame?t=-1", "", 422, "invalid_time", "t is seconds from the start of the clip"},
      {kOwner, "GET", kClip + "/frame?t=0x1", "", 422, "invalid_time", "t is seconds from the start of the clip"},
      {kOwner, "GET", kClip + "/frame?t=1&w=15", "", 422, "invalid_request", "w is 16 to 3840"},
      {kOwner, "GET", kClip + "/frame?t=1&w=3841", "", 422, "invalid_request", "w is 16 to 3840"},
      {kOwner, "GET", kClip + "/frame?t=1&rect=0.1,0.1,0.5", "", 422, "invalid_rect",
       "rect is x,y,w,h within 0..1, w and h at least 0.02"},
      {kOwner, "GET", kClip + "/frame?t=1&rect=0.1,0.1,0.5,0.5,0.1", "", 422, "invalid_rect",
       "rect is x,y,w,h within 0..1, w and h at least 0.02"},
      {kOwner, "GET", kClip + "/frame?t=1&rect=0.6,0,0.5,0.5", "", 422, "invalid_rect",
       "rect is x,y,w,h within 0..1, w and h at least 0.02"},
      {kOwner, "GET", kClip + "/frame?t=1&rect=0,0,0.01,0.5", "", 422, "invalid_rect",
       "rect is x,y,w,h within 0..1, w and h at least 0.02"},
      {kOwner, "GET", kClip + "/frame?t=1&rect=0,0,nan,0.5", "", 422, "invalid_rect",
       "rect is x,y,w,h within 0..1, w and h at least 0.02"},
      {kOwner, "GET", kClip + "/frame?t=2.1", "", 422, "invalid_time", "t is after the end of the clip"},
      {kOwner, "GET", "/v1/events/evt_00000000000000ff/timeline", "", 404, "not_found", "no such event"},
      {kOwner, "GET", "/v1/events/bogus/frame?t=0", "", 404, "not_found", "no such event"},
      {kOwner, "GET", "/v1/events/evt_00000000000000a3/timeline", "", 404, "not_found", "no such clip"},
      {kOwner, "GET", "/v1/events/evt_00000000000000a4/timeline", "", 410, "clip_expired",
       "the video of this event has expired"},
      {kOwner, "GET", "/v1/events/evt_00000000000000a4/thumbnails", "", 410, "clip_expired",
       "the video of this event has expired"},
      {kOwner, "GET", "/v1/events/evt_00000000000000a4/frame?t=0", "", 410, "clip_expired",
       "the video of this event has expired"},
      {kOwner, "GET", "/v1/events/evt_00000000000000a2/timeline", "", 410, "clip_expired",
       "the video of this event has expired"},
      {kViewerNoPlayback, "GET", kClip + "/timeline", "", 403, "forbidden", "this share does not include playback"},
      {kViewerOtherCamera, "GET", kClip + "/thumbnails", "", 404, "not_found", "no such camera"},
      {kOff, "GET", kClip + "/frame?t=0", "", 503, "recording_unavailable", "recording is off on this mini PC"},
      // Storage and settings
      {kOff, "GET", "/v1/storage", "", 503, "recording_unavailable", "recording is off on this mini PC"},
      {kOwner, "PUT", "/v1/storage", R"({"ring_bytes":"big"})", 422, "invalid_request",
       "ring_bytes is a number of bytes or \"auto\""},
      {kOff, "PUT", "/v1/storage", R"({"ring_bytes":"big"})", 422, "invalid_request",
       "ring_bytes is a number of bytes or \"auto\""},
      {kOwner, "PUT", "/v1/storage", R"({"ring_bytes":1.5})", 422, "invalid_request",
       "ring_bytes is a number of bytes or \"auto\""},
      {kOff, "PUT", "/v1/storage", R"({"ring_bytes":"auto"})", 503, "recording_unavailable",
       "recording is off on this mini PC"},
      {kOwner, "PUT", "/v1/storage", R"({"ring_bytes":"auto"})", 409, "rate_unknown",
       "no camera in continuous mode has recorded long enough to size the ring"},
      {kOwner, "PUT", "/v1/storage", R"({"ring_bytes":"auto","retention_days":91})", 422, "invalid_request",
       "retention_days 1-90"},
      {kOwner, "PUT", "/v1/storage", R"({"retention_days":0})", 422, "invalid_request",
       "retention_days 1-90, event_retention_days 1-365, byte limits at least 1 GiB"},
      {kOwner, "PUT", "/v1/storage", R"({"ring_bytes":18446744073709551615})", 422, "invalid_request",
       "ring_bytes is a number of bytes or \"auto\""},
      {kOwner, "PUT", "/v1/storage", R"({"ring_bytes":-1})", 422, "invalid_request",
       "retention_days 1-90, event_retention_days 1-365, byte limits at least 1 GiB"},
      {kOwner, "PUT", "/v1/storage", R"({"size":1})", 422, "invalid_request", ""},
      {kOwner, "PUT", "/v1/cameras/cam1/recording", R"({"mode":"always"})", 422, "invalid_request",
       "mode is events, continuous or off; continuous_quality is hd, sd or sd+hd_events"},
      {kOwner, "PUT", "/v1/cameras/cam1/recording", R"({"continuous_quality":"4k"})", 422, "invalid_request",
       "mode is events, continuous or off; continuous_quality is hd, sd or sd+hd_events"},
      {kOwner, "PUT", "/v1/cameras/nocam/recording", "{}", 404, "not_found", "no such camera"},
      {kOwner, "PUT", "/v1/cameras/cam!1/recording", "{}", 404, "not_found", "no such camera"},
      // Timeline, days and export
      {kOwner, "GET", "/v1/recordings/cam1/timeline?from=1&from=2&to=3", "", 422, "invalid_request",
       "unknown or repeated query parameter"},
      {kOwner, "GET", "/v1/recordings/cam1/timeline?from=1&to=3&x=1", "", 422, "invalid_request",
       "unknown or repeated query parameter"},
      {kOwner, "GET", "/v1/recordings/cam1/timeline?from=1125899906842624&to=1125899906842624", "", 422,
       "invalid_request", "from and to are Unix milliseconds, from <= to"},
      {kOwner, "GET", "/v1/recordings/cam1/timeline?from=5&to=4", "", 422, "invalid_request",
       "from and to are Unix milliseconds, from <= to"},
      {kOwner, "GET", "/v1/recordings/cam1/timeline?from=-1&to=4", "", 422, "invalid_request",
       "from and to are Unix milliseconds, from <= to"},
      {kOwner, "GET", "/v1/recordings/cam1/timeline?from=1", "", 422, "invalid_request",
       "from and to are Unix milliseconds, from <= to"},
      {kOwner, "GET", "/v1/recordings/cam1/timeline?from=0&to=2678400001", "", 422, "invalid_request",
       "at most 31 days per request"},
      {kOwner, "GET", "/v1/recordings/nocam/timeline?from=0&to=1", "", 404, "not_found", "no such camera"},
      {kOwner, "GET", "/v1/recordings/cam!1/days?month=2024-01", "", 404, "not_found", "no such camera"},
      {kOff, "GET", "/v1/recordings/cam1/timeline?from=0&to=1", "", 503, "recording_unavailable",
       "recording is off on this mini PC"},
      {kOwner, "GET", "/v1/recordings/cam1/days?month=1999-12", "", 422, "invalid_request", "month=YYYY-MM is required"},
      {kOwner, "GET", "/v1/recordings/cam1/days?month=2201-01", "", 422, "invalid_request", "month=YYYY-MM is required"},
      {kOwner, "GET", "/v1/recordings/cam1/days?month=2024-1", "", 422, "invalid_request", "month=YYYY-MM is required"},
      {kOwner, "GET", "/v1/recordings/cam1/days?month=2024-13", "", 422, "invalid_request", "month=YYYY-MM is required"},
      {kOwner, "GET", "/v1/recordings/cam1/days?month=2024-01&x=1", "", 422, "invalid_request",
       "month=YYYY-MM is required"},
      {kOwner, "GET", "/v1/recordings/cam1/days?month=2024-01&month=2024-01", "", 422, "invalid_request",
       "month=YYYY-MM is required"},
      {kViewerNoPlayback, "GET", "/v1/recordings/cam1/days?month=2024-01", "", 403, "forbidden",
       "this share does not include playback"},
      {kOwner, "GET", "/v1/recordings/cam1/export?" + from_to + std::to_string(t0_ + 600'001), "", 422,
       "range_too_long", "an export is at most 10 minutes"},
      {kOwner, "GET", "/v1/recordings/cam1/export?from=1000&to=2000", "", 404, "no_video",
       "nothing is recorded in that time"},
      {kOff, "GET", "/v1/recordings/cam1/export?from=1000&to=2000", "", 503, "recording_unavailable",
       "recording is off on this mini PC"},
      // Deleting loop recordings
      {kOwner, "DELETE", "/v1/recordings?from_ms=1", "", 422, "invalid_request",
       "from_ms and to_ms come together, from_ms before to_ms"},
      {kOwner, "DELETE", "/v1/recordings?from_ms=2&to_ms=2", "", 422, "invalid_request",
       "from_ms and to_ms come together, from_ms before to_ms"},
      {kOwner, "DELETE", "/v1/recordings?from_ms=-1&to_ms=2", "", 422, "invalid_request",
       "from_ms and to_ms come together, from_ms before to_ms"},
      {kOwner, "DELETE", "/v1/recordings?did=a/b", "", 422, "invalid_request", "did is malformed"},
      {kOwner, "DELETE", "/v1/recordings?did=cam1&did=cam1", "", 422, "invalid_request",
       "unknown or repeated query parameter"},
      {kOwner, "DELETE", "/v1/recordings?all=1", "", 422, "invalid_request", "unknown or repeated query parameter"},
      // Event clips
      {kOwner, "GET", kClip + "/clip?part=0", "", 422, "invalid_request", "part is a number from 1"},
      {kOwner, "GET", kClip + "/clip?part=1001", "", 422, "invalid_request", "part is a number from 1"},
      {kOwner, "GET", kClip + "/clip?part=%2B1", "", 422, "invalid_request", "part is a number from 1"},
      {kOwner, "GET", kClip + "/clip?format=hevc", "", 422, "invalid_request", "format is h264 or absent"},
      {kOwner, "GET", kClip + "/clip?part=1&part=1", "", 422, "invalid_request", "unknown or repeated query parameter"},
      {kOwner, "GET", kClip + "/clip?x=1", "", 422, "invalid_request", "unknown or repeated query parameter"},
      {kOwner, "GET", kClip + "/clip?part=1000", "", 404, "not_found", "no such clip"},
      {kOwner, "GET", "/v1/events/evt_00000000000000a2/clip", "", 410, "clip_expired",
       "the video of this event has expired"},
      {kOwner, "GET", "/v1/events/evt_00000000000000a4/clip", "", 410, "clip_expired",
       "the video of this event has expired"},
      {kOwner, "GET", kClip + "/clip?format=h264", "", 501, "ffmpeg_missing",
       "the ffmpeg on the mini PC has no H.264 encoder"},
      {kViewerNoPlayback, "GET", kClip + "/clip", "", 403, "forbidden", "this share does not include playback"},
      {kViewerOtherCamera, "GET", kClip + "/clip", "", 404, "not_found", "no such camera"},
      {kOff, "GET", kClip + "/clip", "", 503, "recording_unavailable", "recording is off on this mini PC"},
  };
  for (const auto& c : cases) {
    on_ = c.who != kOff;
    role_ = c.who == kViewerNoPlayback || c.who == kViewerOtherCamera ? Role::kViewer : Role::kOwner;
    perms_ = c.who == kViewerNoPlayback ? std::vector<std::string>{"live"} : std::vector<std::string>{"live", "playback"};
    viewer_cameras_ = c.who == kViewerOtherCamera ? std::vector<std::string>{"cam2"} : std::vector<std::string>{"cam1"};
    const ApiReply r = Call(c.method, c.target, c.body);
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    ASSERT_TRUE(r.body.is_object() && r.body["error"].is_object()) << r.text;
    EXPECT_EQ(r.body["error"].value("code", ""), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"].value("message", ""), c.message);
    }
  }
  // No refusal changed anything.
  EXPECT_EQ(journal_, std::vector<std::string>{});
  EXPECT_EQ(changed_, std::vector<std::string>{});
  EXPECT_EQ(manager_->Limits(), recording::ReadLimits(*store_));
  EXPECT_EQ(store::GetRecordingSettings(*store_, "cam1").mode, "events");
}

TEST_F(RecordingApiTest, ViewersReachOnlyTheSharedRoutes) {
  role_ = Role::kViewer;
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/storage"}, {"PUT", "/v1/storage"}, {"PUT", "/v1/cameras/cam1/recording"},
           {"DELETE", "/v1/recordings"}}) {
    const ApiReply r = Call(method, target, "{}");
    EXPECT_EQ(r.status, 403) << method << " " << target << " " << r.text;
  }
  EXPECT_EQ(Call("GET", "/v1/worker").status, 200);
  EXPECT_EQ(Call("GET", "/v1/recordings/cam1/days?month=2000-01").status, 200);
  // A viewer's share is checked before the camera is looked up.
  EXPECT_EQ(Call("GET", "/v1/recordings/removed1/days?month=2000-01").status, 404);
}

TEST_F(RecordingApiTest, BrowsingAnswers) {
  auto timeline = Call("GET", "/v1/recordings/cam1/timeline?from=0&to=2678400000");
  EXPECT_EQ(timeline.status, 200) << timeline.text;
  // A removed camera with recordings stays browsable.
  EXPECT_EQ(Call("GET", "/v1/recordings/removed1/timeline?from=0&to=0").status, 200);
  auto days = Call("GET", "/v1/recordings/cam1/days?month=2000-01");
  ASSERT_EQ(days.status, 200) << days.text;
  EXPECT_EQ(days.body["month"], "2000-01");
  EXPECT_EQ(days.body["timezone"], "UTC");
  EXPECT_EQ(days.body["days"].size(), 31u);
  auto storage = Call("PUT", "/v1/storage", R"({"ring_bytes":null})");
  EXPECT_EQ(storage.status, 200) << storage.text;
  EXPECT_EQ(storage.text, Call("GET", "/v1/storage").text);
}

TEST_F(RecordingApiTest, StorageLimitsAreStored) {
  auto r = Call("PUT", "/v1/storage",
                R"({"retention_days":3,"event_retention_days":40,"ring_bytes":2147483648,"events_bytes":3221225472})");
  ASSERT_EQ(r.status, 200) << r.text;
  const recording::Limits l = recording::ReadLimits(*store_);
  EXPECT_EQ(l.retention_days, 3);
  EXPECT_EQ(l.event_retention_days, 40);
  EXPECT_EQ(l.ring_bytes, 2147483648);
  EXPECT_EQ(l.events_bytes, 3221225472);
}

TEST_F(RecordingApiTest, CameraSettingsAreStoredAndRestartTheCamera) {
  auto r = Call("PUT", "/v1/cameras/cam1/recording", "{}");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.text, R"({"did":"cam1","mode":"events","continuous_quality":"hd","audio":false})"
                    "\n");
  r = Call("PUT", "/v1/cameras/cam1/recording", R"({"mode":"continuous","continuous_quality":"sd","audio":true})");
  ASSERT_EQ(r.status, 200) << r.text;
  const store::RecordingSettings s = store::GetRecordingSettings(*store_, "cam1");
  EXPECT_EQ(s.mode, "continuous");
  EXPECT_EQ(s.continuous_quality, "sd");
  EXPECT_TRUE(s.audio);
  EXPECT_EQ(changed_, (std::vector<std::string>{"cam1", "cam1"}));
}

TEST_F(RecordingApiTest, DeletingLoopRecordingsIsJournalledOnceWithRecordingOnOrOff) {
  struct Case {
    bool on;
    std::string query;
    std::string journal;
    int deleted;
  } cases[] = {
      {true, "?did=removed1&from_ms=0&to_ms=1", R"(recordings.delete ["removed1","0","1","0"])", 0},
      {true, "?did=removed1", R"(recordings.delete ["removed1","0","0","1"])", 1},
      {false, "", R"(recordings.delete ["all","0","0","1"])", 1},
  };
  for (const auto& c : cases) {
    on_ = c.on;
    journal_.clear();
    auto r = Call("DELETE", "/v1/recordings" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.text;
    EXPECT_EQ(r.body["deleted_segments"], c.deleted) << c.query;
    EXPECT_EQ(r.body["kept_segments"], 0) << c.query;
    EXPECT_EQ(journal_, std::vector<std::string>{c.journal});
  }
  EXPECT_TRUE(store::AllSegments(*store_).empty());
}

// The export streams part by part with a name any client can read back;
// a client that goes stops it and its reader counts go with it.
TEST_F(RecordingApiTest, ExportStreamsAndLetsGoOfItsSegments) {
  const std::string target = "/v1/recordings/cam1/export?from=" + std::to_string(t0_) + "&to=" + std::to_string(t0_ + 2500);
  auto w = Record("GET", target);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Value("Content-Type"), "video/mp4");
  const std::string disposition(w.headers().Value("Content-Disposition"));
  EXPECT_EQ(disposition.rfind("attachment; filename=\"export.mp4\"; filename*=UTF-8''", 0), 0u) << disposition;
  EXPECT_EQ(disposition.find(' ', 54), std::string::npos) << disposition;  // percent-encoded name
  const auto file = recording::testing::WriteFile(data() / "export.mp4", base::Bytes(w.body().begin(), w.body().end()));
  EXPECT_EQ(recording::ReadFile(file).samples.size(), 30u);
  const std::string rel = "Recordings/cam1/" + std::to_string(t0_) + ".mp4";
  EXPECT_EQ(manager_->Readers(rel), 0);

  // A writer whose client left after the first part.
  struct Leaving : httpserver::ResponseRecorder {
    bool Flush() override { return ++flushes < 1; }
    int flushes = 0;
  };
  httpserver::Request r;
  r.method = "GET";
  r.path = "/v1/recordings/cam1/export";
  r.query = target.substr(target.find('?') + 1);
  Leaving leaving;
  mux_->Prepare(r);
  mux_->Serve(leaving, r);
  EXPECT_EQ(leaving.status(), 200);
  EXPECT_EQ(leaving.flushes, 1);
  EXPECT_EQ(manager_->Readers(rel), 0);
}

// The stored clip file is served with ranges and dates; the path of the
// clip, with blanks and quotes, never reaches anything but open().
TEST_F(RecordingApiTest, StoredClipIsServedWithRanges) {
  const base::Bytes whole = recording::testing::BuildSegment(2, t0_).bytes;
  auto w = Record("GET", kClip + "/clip");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Value("Content-Type"), "video/mp4");
  EXPECT_EQ(w.body(), std::string(whole.begin(), whole.end()));
  EXPECT_EQ(w.headers().Value("Accept-Ranges"), "bytes");
  const std::string last_modified(w.headers().Value("Last-Modified"));
  EXPECT_TRUE(httpserver::ParseHttpDate(last_modified).has_value()) << last_modified;
}

// Conversions that fail: nothing of ffmpeg reaches the client, and a
// failure before ffmpeg's first bytes is still a 500.
TEST_F(RecordingApiTest, ConversionFailures) {
  encoder_run_ = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    if (argv.back() == "-encoders") return " V....D libx264   libx264 H.264\n";
    return "";
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"ExitsAtOnce", "echo secret >&2; exit 1", 500, "internal"},
      {"SilentSuccess", "exit 0", 500, "internal"},
      {"HalfThenFails", "printf header; exit 1", 200, ""},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testing::FakeFFmpeg fake(dir.path(), c.body);
    auto w = Record("GET", kClip + "/clip?format=h264");
    EXPECT_EQ(w.status(), c.status) << c.name << " " << w.body();
    if (c.status != 200) {
      EXPECT_NE(w.body().find("\"" + c.code + "\""), std::string::npos) << c.name << " " << w.body();
      EXPECT_EQ(w.body().find("secret"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(w.body(), "header") << c.name;
    }
    // The clip's path went to ffmpeg whole, as one argument.
    EXPECT_NE(fake.Args().find("\n-i\n" + files_[testing::kClipEvent].string() + "\n-t\n330\n-an\n-c:v\nlibx264\n"),
              std::string::npos)
        << fake.Args();
  }
}

// A conversion is bound to its request: when the client goes, ffmpeg is
// ended rather than left to run out its time limit.
TEST_F(RecordingApiTest, ConversionEndsWithItsRequest) {
  encoder_run_ = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    if (argv.back() == "-encoders") return " V....D libx264   libx264 H.264\n";
    return "";
  };
  testkit::TempDir dir;
  testing::FakeFFmpeg fake(dir.path(), "printf x; exec sleep 60");
  std::stop_source client;
  httpserver::Request r;
  r.method = "GET";
  r.path = kClip + "/clip";
  r.query = "format=h264";
  r.stop = client.get_token();
  // Tells when the first bytes went out, without reading the reply.
  struct Watched : httpserver::ResponseRecorder {
    bool Flush() override {
      ++flushes;
      return true;
    }
    std::atomic<int> flushes{0};
  } w;
  mux_->Prepare(r);
  std::atomic<bool> done{false};
  std::jthread request([&] {
    mux_->Serve(w, r);
    done = true;
  });
  ASSERT_TRUE(recording::testing::WaitUntil([&] { return w.flushes > 0; }));
  client.request_stop();
  // A hang guard far below the fake's sleep.
  EXPECT_TRUE(recording::testing::WaitUntil([&] { return done.load(); }));
  request.join();
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "x");
}

TEST_F(RecordingApiTest, ConversionsBeyondTheCapAreBusy) {
  encoder_run_ = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    if (argv.back() == "-encoders") return " V....D libx264   libx264 H.264\n";
    return "";
  };
  testkit::TempDir dir;
  // Each conversion notes its start, then waits until the test lets it go.
  const auto started = dir.path() / "started", gate = dir.path() / "go";
  testing::FakeFFmpeg fake(dir.path() / "bin", "echo >> '" + started.string() + "'; printf x; while [ ! -e '" +
                                                   gate.string() + "' ]; do sleep 0.05; done");
  std::atomic<int> ok{0};
  std::vector<std::jthread> running;
  // Destroyed before the threads are joined: they end whatever happens.
  struct Gate {
    std::filesystem::path path;
    ~Gate() { std::ofstream(path).put('1'); }
  } open{gate};
  for (int i = 0; i < RecordingApi::kMaxConversions; ++i) {
    running.emplace_back([&] {
      if (Record("GET", kClip + "/clip?format=h264").status() == 200) ++ok;
    });
  }
  auto starts = [&] {
    std::ifstream in(started);
    return int(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  ASSERT_TRUE(recording::testing::WaitUntil([&] { return starts() == RecordingApi::kMaxConversions; }));
  auto w = Record("GET", kClip + "/clip?format=h264");
  EXPECT_EQ(w.status(), 503);
  EXPECT_NE(w.body().find("\"busy\""), std::string::npos) << w.body();
  EXPECT_EQ(starts(), RecordingApi::kMaxConversions);  // no third ffmpeg
  std::ofstream(gate).put('1');
  running.clear();
  EXPECT_EQ(ok, RecordingApi::kMaxConversions);
}

TEST_F(RecordingApiTest, ConversionWithoutFFmpeg) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  env.Set("TAVREL_FFMPEG", std::nullopt);
  env.Set("PATH", dir.path().string());
  const ApiReply r = Call("GET", kClip + "/clip?format=h264");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body["error"]["message"], "converting to H.264 needs ffmpeg on the mini PC");
  const ApiReply sprite = Call("GET", kClip + "/thumbnails");
  EXPECT_EQ(sprite.status, 501);
  EXPECT_EQ(sprite.body["error"]["code"], "ffmpeg_missing");
}

TEST(SpriteLayoutTest, TilesAndSheets) {
  struct Case {
    int count, w, clip_w, clip_h;
    SpriteLayout want;
  } cases[] = {
      {24, 160, 1920, 1080, {6, 4, 160, 90}},
      {60, 160, 1920, 1080, {6, 10, 160, 90}},
      {7, 160, 1920, 1080, {6, 2, 160, 90}},
      {1, 64, 1920, 1080, {1, 1, 64, 36}},
      {5, 100, 1920, 1080, {5, 1, 100, 56}},   // 56.25 down to 56
      {6, 100, 1000, 1010, {6, 1, 100, 102}},  // 101 up to even
  };
  for (const auto& c : cases) {
    const SpriteLayout s = LayOutSprite(c.count, c.w, c.clip_w, c.clip_h);
    EXPECT_EQ(std::tie(s.cols, s.rows, s.tile_w, s.tile_h),
              std::tie(c.want.cols, c.want.rows, c.want.tile_w, c.want.tile_h))
        << c.count << " " << c.w;
  }
}

}  // namespace
}  // namespace tavrel::worker
