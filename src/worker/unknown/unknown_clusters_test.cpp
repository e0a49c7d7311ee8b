// The clustering pass over stranger events and crops the test writes, with
// a FaceEmbed hook that reads each crop's vector from its comment segment.
#include "worker/unknown/unknown_clusters.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <stop_token>

#include "base/encoding.h"
#include "base/json.h"
#include "checkin/labels.h"
#include "store/unknown_faces.h"
#include "testkit/log_capture.h"
#include "testkit/process.h"
#include "worker/checkin/checkin_state.h"
#include "worker/hub/service_testing.h"
#include "worker/people/people_settings.h"
#include "worker/unknown/unknown_testing.h"
#include "worker/unknown/unknown_vec.h"

namespace tavrel::worker {
namespace {

using testing::EventID;
using testing::VecCrop;
using Vec = std::vector<float>;

constexpr int64_t kDay = 24 * 3600 * 1000;

// A unit vector of ten values along axis i.
Vec Axis(size_t i, size_t n = 10) {
  Vec v(n, 0.0f);
  v[i] = 1;
  return v;
}
// Ten values: the five given at offset (0 or 5), zeros elsewhere.
Vec At(size_t offset, std::initializer_list<float> five) {
  Vec v(10, 0.0f);
  size_t i = offset;
  for (float x : five) v[i++] = x;
  return v;
}

class UnknownClustersTest : public ServiceKit {
 protected:
  void SetUp() override {
    checkin_ = std::make_unique<CheckinState>(Store());
    Make();
  }
  // The clusters with a seam before placing and a hook of their own (none:
  // embed_'s).
  void Make(std::function<void()> before_place = {}, FaceEmbedHook hook = {},
            std::function<void()> before_store = {}) {
    clusters_ = std::make_unique<UnknownClusters>(UnknownClustersOptions{
        .store = &Store(),
        .clock = &clock_,
        .data_dir = Data(),
        .checkin = checkin_.get(),
        .embed = [this, hook] { return vision_ ? FaceEmbedder(hook ? hook : embed_.Hook(), nullptr) : nullptr; },
        .join = {},
        .before_place = std::move(before_place),
        .before_store = std::move(before_store)});
  }
  std::filesystem::path Data() { return dir_ / "data"; }
  int64_t Now() { return clock_.NowMs(); }

  // A stranger's ended track n, its crop carrying vec, ending ago_ms before now.
  store::Event Face(uint64_t n, const Vec& vec, int64_t ago_ms = 60'000) { return Track(n, VecCrop(vec), ago_ms); }
  store::Event Track(uint64_t n, std::optional<base::Bytes> crop, int64_t ago_ms = 60'000, bool open = false) {
    store::Event e = testing::PutTrack(
        Store(), Data(),
        {.n = n, .start_ms = Now() - ago_ms - 1000, .end_ms = Now() - ago_ms, .crop = std::move(crop)});
    if (open) {
      e.open = true;
      store::PutEvent(Store(), e);
    }
    return e;
  }
  std::map<std::string, store::UnknownFace> Rows() {
    std::map<std::string, store::UnknownFace> out;
    for (auto& row : store::UnknownFaces(Store())) out[row.event_id] = row;
    return out;
  }
  std::string ClusterOf(uint64_t n) { return Rows()[EventID(n)].cluster_id; }
  void Sql(const std::string& sql) {
    Store().Run([&](store::Db& db) { db.Run(sql); });
  }
  // n rows without cluster, at_ms from `from` on, for events that need not exist.
  void BareRows(int n, int64_t from) {
    Sql("WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(n - 1) +
        ") INSERT INTO unknown_faces (event_id, at_ms) SELECT printf('evt_%016x', 100000 + i), " +
        std::to_string(from) + " + i FROM c");
  }

  std::unique_ptr<CheckinState> checkin_;
  testing::ComEmbed embed_;
  bool vision_ = true;
  std::unique_ptr<UnknownClusters> clusters_;
};

TEST_F(UnknownClustersTest, JoinsAtExactlyTheThresholdAndStartsAClusterJustBelow) {
  // cos(a, b) = 9 / 20 = 0.45 exactly; cos(d, d2) = 8.99 / 19.995... < 0.45;
  // the two pairs are orthogonal.
  Face(1, Axis(0), 4000);
  Face(2, At(0, {9, 17, 5, 2, 1}), 3000);
  Face(3, Axis(5), 2000);
  Face(4, At(5, {8.99f, 17, 5, 2, 1}), 1000);
  clusters_->Tick();
  const std::regex id("^unk_[0-9a-f]{16}$");
  EXPECT_TRUE(std::regex_match(ClusterOf(1), id)) << ClusterOf(1);
  EXPECT_EQ(ClusterOf(2), ClusterOf(1));
  EXPECT_NE(ClusterOf(3), ClusterOf(1));
  EXPECT_NE(ClusterOf(4), ClusterOf(3));
  EXPECT_NE(ClusterOf(4), ClusterOf(1));
  EXPECT_EQ(clusters_->Members(ClusterOf(1)), (std::vector<std::string>{EventID(2), EventID(1)}));
  EXPECT_EQ(Rows()[EventID(2)].at_ms, Now() - 3000);  // the event's end
}

TEST_F(UnknownClustersTest, TiesGoToTheSmallerIdAndANewLengthStartsItsOwnCluster) {
  Face(1, Axis(0));
  Face(2, Axis(1));
  clusters_->Tick();
  ASSERT_NE(ClusterOf(1), ClusterOf(2));
  Face(3, At(0, {1, 1, 0, 0, 0}));  // equally like both
  Face(4, Axis(0, 12));             // like face 1, but of another model
  clusters_->Tick();
  EXPECT_EQ(ClusterOf(3), std::min(ClusterOf(1), ClusterOf(2)));
  EXPECT_NE(ClusterOf(4), ClusterOf(1));
  EXPECT_NE(ClusterOf(4), ClusterOf(2));
  EXPECT_FALSE(ClusterOf(4).empty());
}

TEST_F(UnknownClustersTest, FacesWithoutAUsableCropGetARowWithoutClusterAndAreNeverTriedAgain) {
  Track(1, std::nullopt);                          // no crop
  Track(2, base::Bytes{'n', 'o', 't', ' ', 'j'});  // not a JPEG: refused before any decoder
  Track(3, base::Bytes{});                         // empty
  Track(4, testing::SharpCrop(0, 16));             // a JPEG the model cannot embed
  Track(5, VecCrop({}));                           // an empty vector
  base::Bytes huge = VecCrop(Axis(0));             // its frame header announces 5000 x 5000
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xff && huge[i + 1] == 0xc0) {
      huge[i + 5] = huge[i + 7] = 0x13;
      huge[i + 6] = huge[i + 8] = 0x88;
      break;
    }
  }
  Track(6, huge);
  clusters_->Tick();
  EXPECT_EQ(*embed_.calls, 2);
  auto rows = Rows();
  for (uint64_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(rows.contains(EventID(n))) << n;
    EXPECT_EQ(rows[EventID(n)].cluster_id, "") << n;
    EXPECT_EQ(rows[EventID(n)].embedding, "") << n;
  }
  // A crop written later changes nothing.
  const store::Event e = store::GetEvent(Store(), EventID(1));
  analysis::WritePrivate(Data(), analysis::FacePathOf(e.snapshot), VecCrop(Axis(0)));
  clusters_->Tick();
  EXPECT_EQ(*embed_.calls, 2);
  EXPECT_EQ(ClusterOf(1), "");
}

TEST_F(UnknownClustersTest, AnOpenEventIsPlacedOnceItHasEnded) {
  store::Event e = Track(1, VecCrop(Axis(0)), 60'000, true);
  clusters_->Tick();
  EXPECT_FALSE(Rows().contains(EventID(1)));
  e.open = false;
  store::PutEvent(Store(), e);
  clusters_->Tick();
  EXPECT_FALSE(ClusterOf(1).empty());
}

TEST_F(UnknownClustersTest, TheFaceOverTheCapPrunesTheOldest) {
  BareRows(5000, Now() - 3'600'000);
  Face(1, Axis(0));
  clusters_->Tick();
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 5000u);
  EXPECT_FALSE(rows.contains("evt_00000000000186a0"));  // at_ms from + 0
  EXPECT_TRUE(rows.contains("evt_00000000000186a1"));
  EXPECT_TRUE(rows.contains(EventID(1)));
}

TEST_F(UnknownClustersTest, RetentionPrunesOldFacesAndOldEventsAreNotListed) {
  BareRows(1, Now() - 15 * kDay);
  Face(1, Axis(0), 15 * kDay);  // started before the window
  Face(2, Axis(1));
  clusters_->Tick();
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains(EventID(2)));
}

TEST_F(UnknownClustersTest, ClusteringOffNeitherEmbedsNorPrunes) {
  Store().SetMeta(kPeopleSettingsKey, R"({"cluster_unknown":false})");
  BareRows(1, Now() - 15 * kDay);
  Face(1, Axis(0));
  clusters_->Tick();
  EXPECT_EQ(*embed_.calls, 0);
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows.contains(EventID(1)));
}

TEST_F(UnknownClustersTest, WithoutVisionAPassOnlyPrunes) {
  vision_ = false;
  BareRows(1, Now() - 15 * kDay);
  Face(1, Axis(0));
  clusters_->Tick();
  EXPECT_TRUE(Rows().empty());
}

TEST_F(UnknownClustersTest, EmbeddingsAreSealedToTheirEventAndABadOneLeavesItsFaceOut) {
  testkit::LogCapture logs;
  const Vec a = Axis(0);
  Face(1, a, 5000);
  Face(2, a, 4000);
  Face(3, a, 3000);
  Face(4, a, 2000);
  clusters_->Tick();
  const std::string cluster = ClusterOf(1);
  ASSERT_EQ(clusters_->Members(cluster).size(), 4u);
  auto rows = Rows();
  for (const auto& [id, row] : rows) {
    EXPECT_EQ(row.embedding.substr(0, 3), "v1.") << id;
    EXPECT_EQ(row.embedding.find(EncodeVec(a)), std::string::npos) << id;
    EXPECT_EQ(checkin_->Unseal(checkin::kLabelUnknownEmbedding, id, row.embedding), EncodeVec(a));
  }
  // The database file holds sealed text only, as sqlite3 shows it.
  const auto shown = testkit::Run({"sqlite3", "-readonly", "-batch", "-noheader", (Data() / "tavrel.db").string(),
                                   "SELECT embedding FROM unknown_faces"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 4);
  EXPECT_EQ(shown.out.find(EncodeVec(a)), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("AACAPw"), std::string::npos) << shown.out;  // 1.0f's bytes at a float's start
  // Face 1 takes face 2's sealed text (bound to event 2), face 2's text is
  // damaged, face 3 holds a sealed text that is no vector.
  std::string damaged = rows[EventID(2)].embedding;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  store::PutUnknownFace(Store(), {EventID(1), cluster, rows[EventID(2)].embedding, rows[EventID(1)].at_ms});
  store::PutUnknownFace(Store(), {EventID(2), cluster, damaged, rows[EventID(2)].at_ms});
  store::PutUnknownFace(Store(),
                        {EventID(3), cluster, checkin_->Seal(checkin::kLabelUnknownEmbedding, EventID(3), "AAAAA"),
                         rows[EventID(3)].at_ms});
  clusters_->DropUnknown();
  EXPECT_EQ(clusters_->Members(cluster), (std::vector<std::string>{EventID(4)}));
  EXPECT_EQ(Rows()[EventID(1)].cluster_id, cluster);  // the rows stay as they are
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(EncodeVec(a)), std::string::npos) << line;
    EXPECT_EQ(line.find("v1."), std::string::npos) << line;
  }
}

TEST_F(UnknownClustersTest, APassWhoseTableDoesNotLoadEndsWithoutWriting) {
  Face(1, Axis(0));
  clusters_->Tick();
  ASSERT_FALSE(ClusterOf(1).empty());
  Face(2, Axis(0));
  Sql("ALTER TABLE unknown_faces RENAME TO unknown_faces_away");
  testkit::LogCapture logs;
  clusters_->Tick();
  Sql("ALTER TABLE unknown_faces_away RENAME TO unknown_faces");
  EXPECT_EQ(logs.With({"unknown faces not loaded"}).size(), 1u);
  EXPECT_TRUE(logs.With({"unknown face not stored"}).empty());
  EXPECT_EQ(*embed_.calls, 1);  // face 2 was not embedded
  EXPECT_FALSE(Rows().contains(EventID(2)));
  clusters_->Tick();
  EXPECT_EQ(ClusterOf(2), ClusterOf(1));
}

TEST_F(UnknownClustersTest, APassWhoseRowsAreRefusedStoresNoneAndTheNextPlacesThem) {
  Face(1, Axis(0));
  Face(2, Axis(1));
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON unknown_faces WHEN NEW.event_id = '" + EventID(2) +
      "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testkit::LogCapture logs;
  clusters_->Tick();
  EXPECT_EQ(logs.With({"unknown faces not stored"}).size(), 1u);
  EXPECT_TRUE(Rows().empty());  // face 1's row went back with face 2's
  EXPECT_TRUE(clusters_->Clusters(1).empty()) << "the state shows only what the table holds";
  Sql("DROP TRIGGER refuse");
  clusters_->Tick();
  ASSERT_FALSE(ClusterOf(1).empty());
  ASSERT_FALSE(ClusterOf(2).empty());
  EXPECT_NE(ClusterOf(1), ClusterOf(2));
  EXPECT_EQ(clusters_->Clusters(1).size(), 2u);
}

TEST_F(UnknownClustersTest, AChangeWhileTheModelRunsIsReadAgainUnderTheLock) {
  const std::string first = [&] {
    Face(1, Axis(0), 3000);
    clusters_->Tick();
    return ClusterOf(1);
  }();
  // The cluster is forgotten after the pass read the table: the new face
  // must not join the cluster that no longer exists.
  Make([&] { clusters_->ForgetCluster(first); });
  Face(2, Axis(0), 1000);
  clusters_->Tick();
  EXPECT_FALSE(ClusterOf(2).empty());
  EXPECT_NE(ClusterOf(2), first);
  EXPECT_EQ(ClusterOf(1), "");
}

TEST_F(UnknownClustersTest, APassDoesNotHoldTheLockWhileTheModelRuns) {
  Face(1, Axis(0), 2000);
  clusters_->Tick();
  const std::string cluster = ClusterOf(1);
  // While the model runs, the review API reads the clusters; a hook holding
  // the lock would deadlock here.
  std::vector<std::string> seen;
  auto hook = embed_.Hook();
  Make({}, [&, hook](const std::vector<uint8_t>& b) {
    seen = clusters_->Members(cluster);
    return hook(b);
  });
  Face(2, Axis(0), 1000);
  clusters_->Tick();
  EXPECT_EQ(seen, (std::vector<std::string>{EventID(1)}));
  EXPECT_EQ(ClusterOf(2), cluster);
}

// While a pass writes its rows, the review API reads the state as the
// table held it before the pass, and an assignment waits for the rows and
// takes the pass's face with the others.
TEST_F(UnknownClustersTest, WhileAPassWritesReadsGoOnAndAnAssignmentWaitsForItsRows) {
  Face(1, Axis(0), 2000);
  clusters_->Tick();
  const std::string cluster = ClusterOf(1);
  std::future<std::vector<std::string>> read;
  std::future<int64_t> assigned;
  bool assigned_early = true;
  Make({}, {}, [&] {
    read = std::async(std::launch::async, [&] { return clusters_->Members(cluster); });
    assigned = std::async(std::launch::async, [&] { return clusters_->RecordAssignment(cluster, {}); });
    // Long enough for an assignment that does not wait to have finished.
    assigned_early = assigned.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a read waited for the commit";
  });
  Face(2, Axis(0), 1000);
  clusters_->Tick();
  EXPECT_FALSE(assigned_early);
  assigned.get();
  EXPECT_EQ(read.get(), (std::vector<std::string>{EventID(1)}));
  auto undo = clusters_->TakeUndo(cluster);
  ASSERT_TRUE(undo);
  std::vector<std::string> recorded;
  for (const auto& row : undo->rows) recorded.push_back(row.event_id);
  EXPECT_EQ(recorded, (std::vector<std::string>{EventID(1), EventID(2)}));
  EXPECT_EQ(ClusterOf(2), "");
  EXPECT_TRUE(clusters_->Members(cluster).empty());
}

// Other code changes the table while a pass writes (an event deleted, and
// DropUnknown after it): the pass's copy is not published over it.
TEST_F(UnknownClustersTest, AChangeByOtherCodeWhileAPassWritesIsReadAgain) {
  Face(1, Axis(0), 2000);
  clusters_->Tick();
  const std::string cluster = ClusterOf(1);
  Make({}, {}, [&] {
    Sql("DELETE FROM events WHERE id = '" + EventID(1) + "'");
    clusters_->DropUnknown();
  });
  Face(2, Axis(0), 1000);
  clusters_->Tick();
  EXPECT_EQ(clusters_->Members(cluster), (std::vector<std::string>{EventID(2)}));
}

TEST_F(UnknownClustersTest, AStopDuringThePassWritesNothing) {
  std::stop_source stop;
  Face(1, Axis(0), 2000);
  Face(2, Axis(1), 1000);
  auto hook = embed_.Hook();
  Make({}, [&, hook](const std::vector<uint8_t>& b) {
    stop.request_stop();  // the run ends while the model runs
    return hook(b);
  });
  clusters_->Tick(stop.get_token());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(UnknownClustersTest, UndoRecordsAreBoundedAndExpire) {
  Face(1, Axis(0));
  clusters_->Tick();
  // 33 records within ten minutes: the earliest expiry goes.
  for (int i = 0; i < 33; ++i) {
    clusters_->RecordAssignment("unk_" + std::string(15, '0') + std::to_string(i % 10), {});
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(clusters_->UndoCount(), 10u);  // ten distinct ids, each replaced by its newer record
  for (int i = 0; i < 40; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "unk_%016x", i);
    clusters_->RecordAssignment(id, {});
  }
  EXPECT_EQ(clusters_->UndoCount(), UnknownClusters::kMaxUndo);
  EXPECT_FALSE(clusters_->TakeUndo("unk_0000000000000000"));  // an earliest expiry pushed out
  EXPECT_TRUE(clusters_->TakeUndo("unk_0000000000000027"));
  clock_.Advance(UnknownClusters::kUndoFor);
  EXPECT_FALSE(clusters_->TakeUndo("unk_0000000000000026"));  // void after ten minutes
  EXPECT_EQ(clusters_->UndoCount(), 0u);
}

}  // namespace
}  // namespace tavrel::worker
