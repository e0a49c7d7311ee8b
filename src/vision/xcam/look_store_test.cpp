#include "vision/xcam/look_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "base/json.h"
#include "vision/xcam/errors.h"
#include "vision/xcam/json_fields.h"
#include "vision/xcam/look_record.h"
#include "vision/xcam/look_store_testing.h"
#include "vision/xcam/track_json.h"

namespace tavrel::xcam {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400 * kLookSecond;

class LookStoreTest : public ::testing::Test, public LookStoreFixture {
 protected:
  Track Stored(const std::string& id) {
    for (Track& t : store->Since(std::numeric_limits<int64_t>::min()))
      if (t.id == id) return t;
    ADD_FAILURE() << id << " is not stored";
    return {};
  }
  // The offsets (in seconds from the track's start) of the stored samples.
  std::vector<int64_t> Seconds(const std::string& id) {
    Track t = Stored(id);
    std::vector<int64_t> out;
    for (const Sample& s : t.samples) out.push_back((s.at_ns - t.start_ns) / kLookSecond);
    return out;
  }
  std::vector<std::string> Ids(int64_t from_ns = std::numeric_limits<int64_t>::min()) {
    std::vector<std::string> out;
    for (const Track& t : store->Since(from_ns)) out.push_back(t.id);
    return out;
  }
};

TEST_F(LookStoreTest, PutThinsSamplesByLabel) {
  struct Case {
    int samples;
    std::string person;
    bool stranger;
    std::vector<int64_t> kept;
  } cases[] = {
      {10, "", false, {0, 3, 6}},
      {4, "", false, {0, 1, 2}},
      {3, "", false, {0, 1, 2}},
      {20, "p1", false, {0, 2, 5, 7, 10, 12, 15, 17}},
      {9, "p1", false, {0, 1, 2, 3, 4, 5, 6, 7}},
      {20, "", true, {0, 2, 5, 7, 10, 12, 15, 17}},
  };
  int n = 0;
  for (const Case& c : cases) {
    Track t = TrackOf("t" + std::to_string(n++), kLookDay0, c.samples, c.person, c.stranger);
    store->Put(t);
    EXPECT_EQ(t.samples.size(), size_t(c.samples)) << "the caller's track is left alone";
    EXPECT_EQ(Seconds(t.id), c.kept) << c.samples << " samples, person '" << c.person << "'";
  }
}

TEST_F(LookStoreTest, ReadsBackWhatItStoredWithQuantisedVectors) {
  Track t = TrackOf("t1", kLookDay0, 2, "p1");
  t.by = "face";
  t.enrolled = true;
  store->Put(t);
  Track back = Stored("t1");
  EXPECT_EQ(back.person, "p1");
  EXPECT_TRUE(back.enrolled && back.tagged);
  EXPECT_EQ(back.gait, t.gait);
  ASSERT_EQ(back.samples.size(), 2u);
  Quantised q = Quant(t.samples[1].deep);
  EXPECT_EQ(back.samples[1].deep, Dequant(q.bytes, q.scale));
  EXPECT_EQ(back.samples[1].shape, t.samples[1].shape);
  // Put replaces the row of the same id.
  t.camera = "cam2";
  store->Put(t);
  EXPECT_EQ(store->Since(0).size(), 1u);
  EXPECT_EQ(Stored("t1").camera, "cam2");
}

TEST_F(LookStoreTest, PutOfAValueJsonCannotHoldWritesNothing) {
  Track t = TrackOf("t1", kLookDay0, 1);
  t.samples[0].shape[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(store->Put(t), Error);
  EXPECT_TRUE(Ids().empty());
  // A NaN in a vector that is quantised only empties that vector.
  t = TrackOf("t2", kLookDay0, 1);
  t.samples[0].deep.Edit()[3] = std::numeric_limits<float>::quiet_NaN();
  store->Put(t);
  EXPECT_TRUE(Stored("t2").samples[0].deep.empty());
  EXPECT_EQ(Stored("t2").samples[0].colour.size(), 144u);
}

// The store reads back every track it takes: what its reader would refuse
// is refused on Put, not counted and then skipped.
TEST_F(LookStoreTest, PutRefusesWhatSinceWouldSkip) {
  struct Case {
    const char* what;
    std::function<void(Track&)> apply;
  } cases[] = {
      {"300-byte camera id", [](Track& t) { t.camera.assign(300, 'c'); }},
      {"300-byte by", [](Track& t) { t.by.assign(300, 'b'); }},
      {"deep of 700 values", [](Track& t) { t.samples[0].deep.resize(700); }},
      {"colour of 100 values", [](Track& t) { t.samples[0].colour.resize(100); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    Track t = TrackOf("t" + std::to_string(n++), kLookDay0, 1, "p1");
    c.apply(t);
    EXPECT_THROW(store->Put(t), Error) << c.what;
  }
  EXPECT_EQ(store->Counts(0).tracks, 0);
  Track t = TrackOf("ok", kLookDay0, 1, "p1");
  t.camera.assign(kMaxText, 'c');
  store->Put(t);
  EXPECT_EQ(store->Counts(0).tracks, 1);
  EXPECT_EQ(Stored("ok").camera, t.camera);
}

TEST_F(LookStoreTest, RelabelTellsWhetherATrackWasThere) {
  EXPECT_FALSE(store->Relabel("missing", "p1", false));
  EXPECT_TRUE(Ids().empty());

  store->Put(TrackOf("t1", kLookDay0, 3));
  ASSERT_TRUE(store->Relabel("t1", "p1", false));
  Track t = Stored("t1");
  EXPECT_EQ(t.person, "p1");
  EXPECT_TRUE(t.tagged);
  EXPECT_FALSE(t.stranger);

  ASSERT_TRUE(store->Relabel("t1", "", true));
  EXPECT_TRUE(Stored("t1").stranger && Stored("t1").tagged);
  EXPECT_EQ(Stored("t1").person, "");

  // A named track with 8 samples loses all but 3 once unlabelled.
  store->Put(TrackOf("t2", kLookDay0, 8, "p1"));
  ASSERT_TRUE(store->Unlabel("t2"));
  EXPECT_EQ(Seconds("t2"), (std::vector<int64_t>{0, 2, 5}));
  EXPECT_FALSE(Stored("t2").tagged);
  EXPECT_FALSE(store->Unlabel("missing"));
}

TEST_F(LookStoreTest, TeachMergesSamplesByInstantAndOrdersThem) {
  Track stored = TrackOf("t1", kLookDay0, 7, "p2");  // seconds 0..6
  stored.samples.erase(stored.samples.begin());      // 1..6
  store->Put(stored);
  std::vector<Sample> fresh;
  for (int64_t s : {12, 3, 0, 10, 11}) fresh.push_back(LookAt(kLookDay0 + s * kLookSecond));
  fresh[1].facing = "back";  // replaces the stored look at second 3
  Track given = TrackOf("t1", kLookDay0, 0);
  given.open = true;
  Track out = store->Teach("p1", fresh, std::vector<float>{9, 9, 9, 9}, given);
  // 0 1 2 3' 4 5 6 10 11 12 spread to 8: positions 0 1 2 3 5 6 7 8.
  EXPECT_EQ(Seconds("t1"), (std::vector<int64_t>{0, 1, 2, 3, 5, 6, 10, 11}));
  EXPECT_EQ(Stored("t1").samples[3].facing, "back");
  EXPECT_EQ(out.samples.size(), 8u);
  EXPECT_EQ(out.samples[3].deep, fresh[1].deep) << "returned unquantised";
  EXPECT_EQ(out.person, "p1");
  EXPECT_TRUE(out.tagged);
  EXPECT_FALSE(out.open);
  EXPECT_EQ(out.gait, stored.gait) << "a stored gait stays";
}

TEST_F(LookStoreTest, TeachStoresATrackNeverStored) {
  Track given = TrackOf("new", kLookDay0, 2, "", true);
  given.gait.clear();
  Track out = store->Teach("p1", std::vector<Sample>{LookAt(kLookDay0 + 5 * kLookSecond)},
                           std::vector<float>{1, 2, 3, 4}, given);
  Track t = Stored("new");
  EXPECT_EQ(t.person, "p1");
  EXPECT_TRUE(t.tagged);
  EXPECT_FALSE(t.stranger);
  EXPECT_EQ(t.gait, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(Seconds("new"), (std::vector<int64_t>{0, 1, 5}));
  EXPECT_EQ(WriteTrack(out).size() > 0, true);
}

TEST_F(LookStoreTest, SinceAndCountsSelectByStart) {
  store->Put(TrackOf("late", kLookDay0 + 2 * kDay, 1));
  store->Put(TrackOf("early", kLookDay0, 1, "p1"));
  store->Put(TrackOf("mid", kLookDay0 + kDay, 1, "", true));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"early", "mid", "late"}));
  EXPECT_EQ(Ids(kLookDay0 + kDay), (std::vector<std::string>{"mid", "late"}));
  TrackCounts all = store->Counts(0), later = store->Counts(kLookDay0 + kDay);
  EXPECT_EQ(all.tracks, 3);
  EXPECT_EQ(all.labelled, 2);
  EXPECT_EQ(later.tracks, 2);
  EXPECT_EQ(later.labelled, 1);
  EXPECT_EQ(store->Counts(kLookDay0 + 3 * kDay).labelled, 0);
  store->Delete("mid");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"early", "late"}));
}

TEST_F(LookStoreTest, PrunesByAgeAndByPeopleGone) {
  const int64_t cut = kLookDay0 + kDay;
  auto fill = [&] {
    store->Erase();
    store->Put(TrackOf("old", kLookDay0, 1, "p1"));
    store->Put(TrackOf("p1", cut, 1, "p1"));
    store->Put(TrackOf("p2", cut, 1, "p2"));
    store->Put(TrackOf("unnamed", cut, 1));
    store->Put(TrackOf("stranger", cut, 1, "", true));
  };
  struct Case {
    const char* what;
    std::optional<std::set<std::string>> people;
    int64_t removed;
    std::vector<std::string> left;
  } cases[] = {
      {"no set: by age only", std::nullopt, 1, {"p1", "p2", "unnamed", "stranger"}},
      {"empty set: every named track", std::set<std::string>{}, 3, {"unnamed", "stranger"}},
      {"p1 stays", std::set<std::string>{"p1"}, 2, {"p1", "unnamed", "stranger"}},
  };
  for (const Case& c : cases) {
    fill();
    EXPECT_EQ(store->Prune(cut, c.people), c.removed) << c.what;
    std::vector<std::string> left = Ids();
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = c.left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want) << c.what;
  }
}

TEST_F(LookStoreTest, StripOldDropsLooksOfOldUnnamedTracksOnly) {
  const int64_t cut = kLookDay0 + 7 * kDay;
  store->Put(TrackOf("old", kLookDay0, 3));
  store->Put(TrackOf("named", kLookDay0, 3, "p1"));
  store->Put(TrackOf("stranger", kLookDay0, 3, "", true));
  store->Put(TrackOf("recent", cut, 3));
  EXPECT_EQ(store->StripOld(cut), 1);
  Track old = Stored("old");
  EXPECT_TRUE(old.samples.empty());
  EXPECT_TRUE(old.gait.empty());
  EXPECT_TRUE(old.has_entry && old.has_exit);
  EXPECT_EQ(old.exit.x, 0.75f);
  EXPECT_EQ(old.end_ns, TrackOf("old", kLookDay0, 3).end_ns);
  for (const char* kept : {"named", "stranger", "recent"}) EXPECT_EQ(Stored(kept).samples.size(), 3u) << kept;
  EXPECT_EQ(store->StripOld(cut), 0) << "a stripped track has no samples left to strip";
}

// The look service tags a track on one task while its loop strips old
// tracks on another: the tag must survive every interleaving.
TEST_F(LookStoreTest, RelabelRacingStripOldKeepsTheLabel) {
  const int64_t cut = kLookDay0 + 7 * kDay;
  for (int round = 0; round < 200; ++round) {
    std::string id = "t" + std::to_string(round);
    store->Put(TrackOf(id, kLookDay0, 3));
    std::thread strip([&] { store->StripOld(cut); });
    std::thread tag([&] { EXPECT_TRUE(store->Relabel(id, "p1", false)); });
    strip.join();
    tag.join();
    ASSERT_EQ(Stored(id).person, "p1") << "round " << round;
  }
}

Saved SomeModels() {
  Saved s;
  auto m = std::make_shared<Model>();
  m->kind = "body";
  for (size_t i = 3; i < kFeatures; ++i) m->use[i] = true;  // shape, gait, camera, view, elevation
  m->weights = std::array<double, 9>{-1, 2, 0.5, 0.25, 1, 1, 1, 1, 0.125};
  m->feat_mean = Features{0.5, 0.25, 0.5, 0.5, 0.75, 0.5, 0.5, 0.5};
  s.body = m;
  s.stats = std::make_shared<json::Json>(json::Json{{"tracks", 12}, {"need_queries", 200}});
  return s;
}

TEST_F(LookStoreTest, SavesAndLoadsTheModelsFile) {
  EXPECT_FALSE(store->LoadModels(key)) << "no file yet";
  Saved s = SomeModels();
  store->SaveModels(key, s);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "look.models").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "look.models.tmp"));
  std::optional<Saved> back = store->LoadModels(key);
  ASSERT_TRUE(back);
  EXPECT_EQ(WriteSaved(*back), WriteSaved(s));
  try {
    store->LoadModels(base::Bytes(32, 0x5b));
    ADD_FAILURE() << "opened under another key";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrNotAuthentic)) << e.what();
  }
}

TEST_F(LookStoreTest, EraseRemovesTracksAndModels) {
  store->Put(TrackOf("t1", kLookDay0, 3, "p1"));
  store->Erase();  // no models file: fine
  EXPECT_TRUE(Ids().empty());
  store->SaveModels(key, SomeModels());
  store->Put(TrackOf("t2", kLookDay0, 3));
  store->Erase();
  EXPECT_TRUE(Ids().empty());
  EXPECT_FALSE(fs::exists(dir / "look.models"));
  EXPECT_FALSE(store->LoadModels(key));
}

TEST_F(LookStoreTest, EraseReportsAModelsFileItCannotRemove) {
  fs::create_directory(dir / "look.models");
  fs::path inner = dir / "look.models" / "x";
  std::ofstream(inner) << "x";
  try {
    store->Erase();
    ADD_FAILURE() << "erase reported success";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrModelsNotErased)) << e.what();
    EXPECT_NE(std::string(e.what()).find("xcam: models not erased: "), std::string::npos) << e.what();
  }
}

TEST_F(LookStoreTest, FilesAreOwnerOnly) {
  store->Put(TrackOf("t1", kLookDay0, 1));
  for (const char* name : {"", "look.db", "look.db-wal", "look.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, *name ? 0600u : 0700u) << name;
  }
}

TEST_F(LookStoreTest, ClosedStoreRefusesCallsAndOpensAgain) {
  store->Put(TrackOf("t1", kLookDay0, 1));
  store->Close();
  store->Close();
  auto closed = [](const Error& e) { return e.Is(kErrStoreClosed); };
  try {
    store->Put(TrackOf("t2", kLookDay0, 1));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(closed(e)) << e.what();
  }
  EXPECT_THROW(store->Since(0), Error);
  EXPECT_THROW(store->LoadModels(key), Error);
  store = TrackStore::Open(dir, key);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"t1"}));
  // Under another gallery key the rows are there but none opens.
  store = TrackStore::Open(dir, base::Bytes(32, 1));
  EXPECT_TRUE(Ids().empty());
  EXPECT_EQ(store->Counts(0).tracks, 1);
  EXPECT_THROW(store->Relabel("t1", "p1", false), Error);
}

TEST(LookStoreOpenTest, RefusesNoKeyAndPlantedLinks) {
  testkit::TempDir tmp;
  try {
    TrackStore::Open(tmp / "look", {});
    ADD_FAILURE() << "opened without a key";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrNoKey));
  }
  EXPECT_FALSE(fs::exists(tmp / "look"));

  const base::Bytes key(32, 2);
  // A link at the directory: refused, its target untouched.
  fs::create_directory(tmp / "elsewhere");
  fs::permissions(tmp / "elsewhere", fs::perms(0755));
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "look");
  EXPECT_THROW(TrackStore::Open(tmp / "look", key), Error);
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  EXPECT_EQ(fs::status(tmp / "elsewhere").permissions(), fs::perms(0755));
  fs::remove(tmp / "look");

  // A link at the database file: refused.
  fs::create_directory(tmp / "look");
  std::ofstream(tmp / "victim") << "keep";
  fs::create_symlink(tmp / "victim", tmp / "look" / "look.db");
  EXPECT_THROW(TrackStore::Open(tmp / "look", key), Error);
  fs::remove(tmp / "look" / "look.db");

  // A link at the models file's temporary name: replaced, never written through.
  auto store = TrackStore::Open(tmp / "look", key);
  fs::create_symlink(tmp / "victim", tmp / "look" / "look.models.tmp");
  store->SaveModels(key, SomeModels());
  std::ifstream victim(tmp / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "look" / "look.models")));
  EXPECT_TRUE(store->LoadModels(key));
  // A link at the models file itself is not read.
  fs::remove(tmp / "look" / "look.models");
  fs::create_symlink(tmp / "victim", tmp / "look" / "look.models");
  EXPECT_THROW(store->LoadModels(key), Error);
}

}  // namespace
}  // namespace tavrel::xcam
