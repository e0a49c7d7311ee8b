#include "worker/review/track_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "analysis/pictures.h"
#include "store/locks.h"
#include "store/training.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "vision/img/jpeg_encode.h"
#include "vision/img/rgb.h"
#include "worker/cameras/track_paths.h"
#include "worker/hub/periodic.h"
#include "worker/hub/service_testing.h"

namespace tavrel::worker {
namespace {

using vision::pipeline::PathPoint;
namespace fs = std::filesystem;

class TrackFeedTest : public ServiceKit {
 protected:
  TrackFeedTest() {
    feed_ = std::make_unique<TrackFeed>(TrackFeedOptions{
        .store = &Store(),
        .clock = &clock_,
        .tasks = &tasks_,
        .data_dir = Store().Dir(),
        .observe = [this](const std::string& id) { observed_.push_back(id); },
        .ptz_paused = [this](const std::string&) { return paused_.load(); },
        .zone_track = [this](const analysis::TrackPath&, const zones::Regions&) { ++zone_calls_; },
        .sight =
            [this](const std::string& did, const store::Event& ev, const std::string& person,
                   const std::vector<std::string>& groups, const std::vector<int64_t>& times) {
              sighted_.push_back(did + " " + ev.id + " " + person + " " + std::to_string(groups.size()) + " " +
                                 std::to_string(times.size()));
            },
    });
  }

  // An open person event of camera c1 that started now.
  store::Event PutRow(const std::string& id, bool with_picture = false) {
    store::Event e;
    e.id = id;
    e.kind = "person_any";
    e.did = "c1";
    e.start_ms = e.end_ms = clock_.NowMs();
    e.open = true;
    e.track_id = 7;
    if (with_picture) {
      e.snapshot = analysis::SnapshotName(e);
      WritePicture(e.snapshot, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    store::PutEvent(Store(), e);
    return e;
  }
  // An 800x600 JPEG at the stored path, with the given file time.
  void WritePicture(const std::string& snapshot, fs::file_time_type at) {
    const auto jpeg = img::EncodeJpeg(img::RGB::Black(800, 600), 80);
    ASSERT_TRUE(jpeg);
    analysis::WritePrivate(Store().Dir(), snapshot, *jpeg);
    fs::last_write_time(Store().Dir() / snapshot, at);
  }

  // A report of n points, one every 100 ms from the clock's now.
  analysis::TrackPath Report(const std::string& id, int n, bool ended = false) {
    analysis::TrackPath r;
    r.event_id = id;
    r.did = "c1";
    r.track_id = 7;
    r.kind = "person_any";
    r.label = "person";
    for (int i = 0; i < n; ++i) {
      r.points.push_back({clock_.NowMs() + i * 100, 0.5f, 0.9f, {0.4f, 0.2f, 0.6f, 0.9f}});
    }
    r.ended = ended;
    return r;
  }

  std::optional<store::TrackPath> Stored(const std::string& id) {
    const auto paths = store::TrackPaths(Store(), {id});
    if (paths.empty()) return std::nullopt;
    return paths.front();
  }

  std::unique_ptr<TrackFeed> feed_;
  std::vector<std::string> observed_;
  std::vector<std::string> sighted_;  // the presence seam's calls
  std::atomic<bool> paused_{false};
  std::atomic<int> zone_calls_{0};
};

TEST(AddPointsTest, ALongTrackKeepsAnEvenlyThinnedPathWithItsFirstPoint) {
  TrackState st;
  std::vector<PathPoint> pts;
  for (int i = 0; i < 5000; ++i) pts.push_back({i, 0, 0, {}});
  AddPoints(st, pts);
  ASSERT_LE(st.pts.size(), kMaxTrackPoints);
  EXPECT_EQ(st.n, 5000u);
  EXPECT_EQ(st.pts.front().ts_ms, 0);
  // Spread over the whole track, one kept point every stride.
  EXPECT_GE(st.pts.back().ts_ms, 5000 - int64_t(st.stride));
  for (size_t i = 1; i < st.pts.size(); ++i) ASSERT_EQ(st.pts[i].ts_ms - st.pts[i - 1].ts_ms, int64_t(st.stride));
}

TEST(AddPointsTest, TheBoundHalvesThePathAndDoublesTheStride) {
  TrackState st;
  std::vector<PathPoint> pts(kMaxTrackPoints + 1);
  for (size_t i = 0; i < pts.size(); ++i) pts[i].ts_ms = int64_t(i);
  AddPoints(st, std::span(pts).first(kMaxTrackPoints));
  EXPECT_EQ(st.pts.size(), kMaxTrackPoints);
  EXPECT_EQ(st.stride, 1u);
  AddPoints(st, std::span(pts).last(1));
  EXPECT_EQ(st.pts.size(), 601u);
  EXPECT_EQ(st.stride, 2u);
  EXPECT_EQ(st.pts.back().ts_ms, 1200);
}

TEST_F(TrackFeedTest, PathsAreWrittenEveryFiveSecondsAndAtTheEnd) {
  PutRow("evt_a");
  const int64_t t0 = clock_.NowMs();
  feed_->Take(Report("evt_a", 3));
  clock_.Advance(base::Millis(4'999));
  feed_->Take(Report("evt_a", 1));
  EXPECT_FALSE(Stored("evt_a"));  // not yet 5 s since the state was made
  clock_.Advance(base::Millis(1));
  feed_->Take(Report("evt_a", 1));
  auto row = Stored("evt_a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->start_ms, t0);
  EXPECT_EQ(row->updated_ms, clock_.NowMs());
  EXPECT_EQ(DecodePath(row->points, row->start_ms).size(), 5u);
  EXPECT_EQ(row->kind, "person_any");
  EXPECT_EQ(row->did, "c1");
  EXPECT_EQ(row->track_id, 7u);

  // A named person is written with the next path.
  clock_.Advance(base::Millis(1'000));
  analysis::TrackPath named = Report("evt_a", 1, true);
  named.kind = "person_known";
  named.person_id = "per_1";
  feed_->Take(named);
  row = Stored("evt_a");
  EXPECT_EQ(DecodePath(row->points, row->start_ms).size(), 6u);
  EXPECT_EQ(row->person_id, "per_1");
  EXPECT_EQ(row->kind, "person_known");
  EXPECT_EQ(feed_->Tracks(), 0u);
}

TEST_F(TrackFeedTest, ANamedTracksPointsGoToPresenceWithTheirEventRow) {
  PutRow("evt_a");
  feed_->Take(Report("evt_a", 3));
  EXPECT_TRUE(sighted_.empty()) << "nobody named yet";
  analysis::TrackPath named = Report("evt_a", 4);
  named.person_id = "per_1";
  named.groups = {"grp_family"};
  feed_->Take(named);
  feed_->Take(Report("evt_a", 0));
  EXPECT_EQ(sighted_, std::vector<std::string>{"c1 evt_a per_1 1 4"}) << "a report without points sights nothing";
}

TEST_F(TrackFeedTest, AnEndingReportWithoutPointsWritesOnlyUnwrittenPoints) {
  PutRow("evt_a");
  feed_->Take(Report("evt_a", 2));
  clock_.Advance(base::Millis(5'000));
  feed_->Take(Report("evt_a", 0));  // writes the two points
  const int64_t written = Stored("evt_a")->updated_ms;
  clock_.Advance(base::Millis(1'000));
  feed_->Take(Report("evt_a", 0, true));
  EXPECT_EQ(Stored("evt_a")->updated_ms, written);
  EXPECT_EQ(feed_->Tracks(), 0u);
}

TEST_F(TrackFeedTest, SweepsWriteDirtyTracksAndForgetIdleOnes) {
  PutRow("evt_a");
  feed_->Take(Report("evt_a", 2));
  clock_.Advance(base::Millis(4'000));
  feed_->FlushTracks(false);
  EXPECT_FALSE(Stored("evt_a"));
  clock_.Advance(base::Millis(1'000));
  feed_->FlushTracks(false);
  ASSERT_TRUE(Stored("evt_a"));
  EXPECT_EQ(feed_->Tracks(), 1u);

  feed_->Take(Report("evt_a", 1));  // seen now, dirty again
  clock_.Advance(base::Millis(120'000));
  feed_->FlushTracks(false);
  EXPECT_EQ(feed_->Tracks(), 1u);  // exactly 120 s is not idle yet
  clock_.Advance(base::Millis(1));
  feed_->FlushTracks(false);
  EXPECT_EQ(feed_->Tracks(), 0u);
  EXPECT_EQ(DecodePath(Stored("evt_a")->points, 0).size(), 3u);
}

TEST_F(TrackFeedTest, ADeletedEventLeavesNoRowAndNoLogLine) {
  testkit::LogCapture logs;
  PutRow("evt_a");
  feed_->Take(Report("evt_a", 4));
  store::DeleteEvent(Store(), "evt_a");
  feed_->Take(Report("evt_a", 1, true));
  EXPECT_FALSE(Stored("evt_a"));
  EXPECT_EQ(feed_->Tracks(), 0u);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Lines().front();
}

TEST_F(TrackFeedTest, ARewrittenPictureRebuildsBothThumbnailsAndRepublishes) {
  const store::Event e = PutRow("evt_a", true);
  const fs::path dir = Store().Dir();
  const fs::path small = dir / analysis::ThumbPathOf(e.snapshot, "s");
  const fs::path medium = dir / analysis::ThumbPathOf(e.snapshot, "m");
  feed_->Take(Report("evt_a", 1));  // the first check only records the file time
  clock_.Advance(kPictureCheckEvery);
  feed_->Take(Report("evt_a", 1));  // unchanged
  EXPECT_TRUE(observed_.empty());
  EXPECT_FALSE(fs::exists(small));

  WritePicture(e.snapshot, fs::file_time_type::clock::now() - std::chrono::hours(1));
  clock_.Advance(base::Millis(499));
  feed_->Take(Report("evt_a", 1));  // too soon for another check
  EXPECT_TRUE(observed_.empty());
  clock_.Advance(base::Millis(1));
  feed_->Take(Report("evt_a", 1));
  EXPECT_EQ(observed_, std::vector<std::string>{"evt_a"});
  ASSERT_TRUE(fs::exists(small));
  ASSERT_TRUE(fs::exists(medium));
  EXPECT_EQ(fs::last_write_time(small), fs::last_write_time(dir / e.snapshot));
  EXPECT_EQ(fs::last_write_time(medium), fs::last_write_time(dir / e.snapshot));
  EXPECT_LT(fs::file_size(small), fs::file_size(medium));

  clock_.Advance(kPictureCheckEvery);
  feed_->Take(Report("evt_a", 1));
  EXPECT_EQ(observed_.size(), 1u);  // checked again, unchanged
}

TEST_F(TrackFeedTest, AMovingMotorKeepsReportsFromTheZones) {
  PutRow("evt_a");
  feed_->Take(Report("evt_a", 1));
  EXPECT_EQ(zone_calls_, 1);
  paused_ = true;
  feed_->Take(Report("evt_a", 1));
  EXPECT_EQ(zone_calls_, 1);
}

TEST_F(TrackFeedTest, AFullQueueDropsReportsWithoutWaiting) {
  // Nobody takes reports: the offers past the queue's room come back at once.
  for (size_t i = 0; i < kTrackQueue; ++i) ASSERT_TRUE(feed_->OnTrack(Report("evt_a", 1)));
  EXPECT_FALSE(feed_->OnTrack(Report("evt_a", 1)));
  EXPECT_FALSE(feed_->OnTrack(Report("evt_b", 1, true)));
}

TEST_F(TrackFeedTest, TheTaskSweepsOnTheClockAndWritesEverythingWhenItEnds) {
  PutRow("evt_a");
  PutRow("evt_b");
  Periodic periodic(clock_, tasks_);
  feed_->Start(periodic);
  ASSERT_TRUE(feed_->OnTrack(Report("evt_a", 2)));
  ASSERT_TRUE(testkit::Eventually([&] { return zone_calls_ == 1; }));
  clock_.WaitForSleepers(1);  // the sweep's timer
  clock_.Advance(kTrackTick);
  ASSERT_TRUE(testkit::Eventually([&] { return Stored("evt_a").has_value(); }));

  ASSERT_TRUE(feed_->OnTrack(Report("evt_b", 3)));
  ASSERT_TRUE(testkit::Eventually([&] { return zone_calls_ == 2; }));
  EXPECT_FALSE(Stored("evt_b"));
  tasks_.Stop();
  periodic.Stop();
  ASSERT_TRUE(tasks_.Wait(std::chrono::seconds(10)));
  feed_->Close();
  ASSERT_TRUE(Stored("evt_b"));
  EXPECT_FALSE(feed_->OnTrack(Report("evt_c", 1))) << "closed";
  EXPECT_EQ(DecodePath(Stored("evt_b")->points, 0).size(), 3u);
}

TEST_F(TrackFeedTest, IdentifiedEventsAreTrimmedOnlyPastTheirLimit) {
  const int64_t now = clock_.NowMs();
  auto row = [](const std::string& id, int64_t end_ms) {
    store::Event e;
    e.id = id;
    e.end_ms = end_ms;
    return e;
  };
  feed_->RememberIdentified(row("old", now - 120'001));
  feed_->RememberIdentified(row("edge", now - 120'000));
  for (size_t i = 2; i < kIdentLimit; ++i) feed_->RememberIdentified(row("e" + std::to_string(i), now));
  EXPECT_TRUE(feed_->Identified("old"));  // 1000 entries: nothing removed
  feed_->RememberIdentified(row("one_more", now));
  EXPECT_FALSE(feed_->Identified("old"));
  EXPECT_TRUE(feed_->Identified("edge"));
  EXPECT_TRUE(feed_->Identified("one_more"));
  // Not remembered: the store's row.
  PutRow("evt_s");
  ASSERT_TRUE(feed_->Identified("evt_s"));
  EXPECT_EQ(feed_->Identified("evt_s")->did, "c1");
  EXPECT_FALSE(feed_->Identified("evt_none"));
}

TEST_F(TrackFeedTest, CameraZonesAreReadAtMostEveryThreeSeconds) {
  PutMiCamera("c1", "10.0.0.2", true);
  const std::string one = R"({"zones":[{"id":"door","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]}]})";
  const std::string two =
      R"({"zones":[{"id":"door","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]},{"id":"gate","name":"G"}]})";
  store::SetTracking(Store(), "c1", one);
  EXPECT_EQ(feed_->CameraZones("c1").size(), 1u);
  store::SetTracking(Store(), "c1", two);
  clock_.Advance(kCameraZonesFor);
  EXPECT_EQ(feed_->CameraZones("c1").size(), 1u);
  clock_.Advance(base::Millis(1));
  EXPECT_EQ(feed_->CameraZones("c1").size(), 2u);
  EXPECT_TRUE(feed_->CameraZones("c_none").empty());

  // One zone, never cached.
  const auto door = feed_->TrackingZone("c1", "door");
  ASSERT_TRUE(door);
  ASSERT_TRUE(*door);
  EXPECT_TRUE((*door)->Contains(0.2, 0.2));
  EXPECT_TRUE(feed_->TrackingZone("c1", "gate"));
  EXPECT_FALSE(feed_->TrackingZone("c1", "shed"));
  EXPECT_FALSE(feed_->TrackingZone("c_none", "door"));
}

}  // namespace
}  // namespace tavrel::worker
