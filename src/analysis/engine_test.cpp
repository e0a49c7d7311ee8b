#include "analysis/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>

#include "analysis/engine_fixture_testing.h"
#include "analysis/pictures.h"
#include "base/json.h"
#include "store/events.h"
#include "store/review.h"
#include "testkit/log_capture.h"
#include "testkit/tempdir.h"

namespace tavrel::analysis {
namespace {

using json::Json;
namespace vp = vision::pipeline;

// Script times are offsets from here (2023-11-14 22:13:20 UTC).
constexpr int64_t kT0 = 1'700'000'000'000;

const std::vector<std::string> kEventKeys = {
    "id",     "kind",   "did",    "camera",   "start", "end",    "start_ms",     "end_ms", "open", "confidence",
    "masked", "person", "groups", "identity", "label", "pinned", "snapshot_url", "clip",   "lock"};

// Numbers of a script; "nan", "inf" and "-inf" stand for what JSON cannot hold.
double Num(const Json& j) {
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    if (s == "nan") return std::nan("");
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
    ADD_FAILURE() << "not a number: " << s;
    return 0;
  }
  return j.get<double>();
}

float F(const Json& j) { return static_cast<float>(Num(j)); }

vp::Box BoxOf(const Json& j) { return {F(j[0]), F(j[1]), F(j[2]), F(j[3])}; }

vp::Observation ObservationOf(const Json& j) {
  vp::Observation o;
  o.kind = j.value("kind", "");
  o.camera = j.value("did", "c1");
  if (j.contains("t")) o.time_ns = (kT0 + j["t"].get<int64_t>()) * 1'000'000;
  o.track_id = j.value("track", uint64_t{0});
  o.cls = j.value("class", "");
  o.label = j.value("label", "");
  if (j.contains("box")) o.box = BoxOf(j["box"]);
  if (j.contains("score")) o.score = F(j["score"]);
  if (j.contains("duration")) o.duration_s = Num(j["duration"]);
  if (j.contains("track_start")) o.track_start_ms = kT0 + j["track_start"].get<int64_t>();
  if (j.contains("identity")) {
    const Json& i = j["identity"];
    o.identity = vp::Identity{.kind = i.value("kind", ""),
                              .person_id = i.value("person", ""),
                              .groups = i.value("groups", std::vector<std::string>{}),
                              .confidence = i.contains("confidence") ? F(i["confidence"]) : 0.0f,
                              .masked = i.value("masked", false),
                              .by = i.value("by", ""),
                              .face = i.contains("face") ? F(i["face"]) : 0.0f,
                              .faces = i.value("faces", 0),
                              .from = i.value("from", "")};
  }
  for (const Json& p : j.value("path", Json::array())) {
    o.path.push_back({.ts_ms = kT0 + p[0].get<int64_t>(), .x = F(p[1]), .y = F(p[2]), .box = {}});
  }
  if (j.contains("lock")) {
    const Json& l = j["lock"];
    o.lock = vp::LockInfo{l.value("id", ""), l.value("event", ""), l.value("state", ""), l.value("shift", 0.0f),
                          l.value("meters", 0.0f)};
  }
  o.person_id = j.value("person_id", "");
  for (const Json& p : j.value("people", Json::array())) {
    o.people.push_back({.lock_id = p.value("lock_id", ""), .track_id = p.value("track", uint64_t{0})});
  }
  if (j.contains("gesture_since")) o.gesture = vp::GestureInfo{(kT0 + j["gesture_since"].get<int64_t>()) * 1'000'000};
  if (j.contains("frame")) {
    o.frame = std::make_shared<img::RGB>(img::RGB::Black(j["frame"][0].get<int64_t>(), j["frame"][1].get<int64_t>()));
  }
  if (j.contains("hd")) {
    const int64_t w = j["hd"][0].get<int64_t>(), h = j["hd"][1].get<int64_t>();
    o.frame_hd = std::make_shared<img::NV12>(*img::NV12::FromBuffer(w, h, base::Bytes(*img::Nv12Bytes(w, h), 128)));
  }
  if (j.contains("face")) {
    o.face_crop = std::make_shared<img::RGB>(img::RGB::Black(j["face"][0].get<int64_t>(), j["face"][1].get<int64_t>()));
    o.face_quality = F(j["face"][2]);
  }
  if (j.value("trace", false)) o.trace = std::make_shared<vp::Trace>();
  return o;
}

// Every key of `want` is in `got` with the same value; objects recursively,
// everything else (lists too) exactly. Returns what differs.
std::string Differences(const Json& want, const Json& got, const std::string& at = "") {
  if (want.is_object() && got.is_object()) {
    std::string out;
    for (const auto& [k, v] : want.items()) {
      if (!got.contains(k)) {
        out += at + "." + k + " missing; ";
      } else {
        out += Differences(v, got[k], at + "." + k);
      }
    }
    return out;
  }
  return want == got ? "" : at + ": want " + want.dump() + " got " + got.dump() + "; ";
}

std::string ListDifferences(const Json& want, const std::vector<Json>& got) {
  if (want.size() != got.size()) return "want " + want.dump() + "\n got " + Json(got).dump();
  std::string out;
  for (size_t i = 0; i < got.size(); ++i) {
    std::string d = Differences(want[i], got[i], "[" + std::to_string(i) + "]");
    if (!d.empty()) out += d + " in " + got[i].dump() + "\n";
  }
  return out;
}

int64_t Offset(int64_t ms) { return ms - kT0; }

class EngineTest : public EngineFixture {
 protected:
  class RecordingPublisher : public Publisher {
   public:
    explicit RecordingPublisher(EngineTest* t) : t_(t) {}
    void PublishEvent(const Json& event) override {
      t_->Probe("publish");
      std::vector<std::string> keys;
      for (const auto& [k, v] : event.items()) keys.push_back(k);
      std::vector<std::string> want = kEventKeys;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(keys, want) << event.dump();
      EXPECT_TRUE(event["groups"].is_array()) << event.dump();
      t_->published_.push_back(event);
    }

   private:
    EngineTest* t_;
  };

  EngineConfig Config() {
    EngineConfig cfg;
    cfg.store = store_.get();
    cfg.data_dir = tmp_ / "data";
    cfg.publisher = &publisher_;
    cfg.clock = &clock_;
    cfg.camera_name = [this](const std::string& did) {
      Probe("camera_name");
      return did == "c1" ? std::string("Porch") : std::string();
    };
    cfg.person_name = [this](const std::string& id) {
      Probe("person_name");
      return id == "per_ann" ? std::string("Ann") : std::string();
    };
    cfg.on_track = [this](const TrackPath& p) {
      Probe("on_track");
      tracks_.push_back(p);
    };
    cfg.on_lock = [this](const LockUpdate& u) {
      Probe("on_lock");
      locks_.push_back(u);
    };
    cfg.on_gesture = [this](const GestureEvent& g) {
      Probe("on_gesture");
      gestures_.push_back(g);
    };
    cfg.lock_admits = [this](const std::string&, const std::string& person) {
      Probe("lock_admits");
      return person != "per_refused";
    };
    cfg.person_groups = [this](const std::string& person) {
      Probe("person_groups");
      return person == "per_ann" ? std::vector<std::string>{"grp_family"} : std::vector<std::string>{};
    };
    return cfg;
  }

  void Start(EngineConfig cfg) { engine_ = Engine::NewEngine(std::move(cfg)); }

  // The rows by start, camera and track.
  std::vector<store::Event> Rows() {
    auto rows = store::ListEvents(*store_, {.limit = 10'000});
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return std::tie(a.start_ms, a.did, a.track_id) < std::tie(b.start_ms, b.did, b.track_id);
    });
    return rows;
  }
  // The index of the row with that id among Rows(); -1 when none.
  int RowOf(const std::string& id) {
    auto rows = Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }

  // "snapshot" is "named" for the row's own picture name with its file on
  // disk; "face" tells whether its face crop is.
  Json RowJSON(const store::Event& e) {
    Json identity = e.identity.empty() ? Json(nullptr) : Json::parse(e.identity, nullptr, false);
    const auto data = tmp_ / "data";
    std::string snapshot = e.snapshot;
    if (!e.snapshot.empty() && e.snapshot == SnapshotName(e) && std::filesystem::exists(data / e.snapshot)) {
      snapshot = "named";
    }
    const bool face = !e.snapshot.empty() && std::filesystem::exists(data / FacePathOf(e.snapshot));
    return {{"kind", e.kind},
            {"did", e.did},
            {"start", Offset(e.start_ms)},
            {"end", Offset(e.end_ms)},
            {"open", e.open},
            {"track", e.track_id},
            {"label", e.label},
            {"person", e.person_id},
            {"groups", e.group_ids},
            {"confidence", json::Float32(e.confidence)},
            {"masked", e.masked},
            {"identity", identity},
            {"snapshot", snapshot},
            {"face", face},
            {"updated", Offset(e.updated_ms)}};
  }

  std::vector<Json> Published() {
    std::vector<Json> out;
    for (Json p : published_) {
      p["row"] = RowOf(p["id"]);
      if (p["snapshot_url"].is_string()) {
        EXPECT_EQ(p["snapshot_url"], "/v1/events/" + p["id"].get<std::string>() + "/snapshot");
        p["snapshot_url"] = "url";
      }
      p["start_ms"] = Offset(p["start_ms"]);
      p["end_ms"] = Offset(p["end_ms"]);
      out.push_back(std::move(p));
    }
    published_.clear();
    return out;
  }
  std::vector<Json> Tracks() {
    std::vector<Json> out;
    for (const TrackPath& p : tracks_) {
      Json points = Json::array();
      for (const auto& pt : p.points) points.push_back({Offset(pt.ts_ms), json::Float32(pt.x), json::Float32(pt.y)});
      out.push_back({{"row", RowOf(p.event_id)},
                     {"did", p.did},
                     {"track", p.track_id},
                     {"kind", p.kind},
                     {"label", p.label},
                     {"person", p.person_id},
                     {"groups", p.groups},
                     {"points", points},
                     {"ended", p.ended}});
    }
    tracks_.clear();
    return out;
  }
  std::vector<Json> Locks() {
    std::vector<Json> out;
    for (const LockUpdate& u : locks_) {
      out.push_back({{"row", u.event_id.empty() ? -2 : RowOf(u.event_id)},
                     {"did", u.did},
                     {"lock", u.lock_id},
                     {"event", u.event},
                     {"state", u.state},
                     {"track", u.track_id},
                     {"person", u.person_id},
                     {"at", Offset(u.at_ms)},
                     {"shift", json::Float32(u.shift)},
                     {"meters", json::Float32(u.meters)},
                     {"people", u.people.size()}});
    }
    locks_.clear();
    return out;
  }
  std::vector<Json> Gestures() {
    std::vector<Json> out;
    for (const GestureEvent& g : gestures_) {
      out.push_back({{"row", g.event_id.empty() ? -2 : RowOf(g.event_id)},
                     {"track", g.track_id},
                     {"person", g.person_id},
                     {"groups", g.groups},
                     {"confidence", json::Float32(g.confidence)},
                     {"foot", {json::Float32(g.foot_x), json::Float32(g.foot_y)}},
                     {"at", Offset(g.at_ms)},
                     {"since", Offset(g.since_ms)}});
    }
    gestures_.clear();
    return out;
  }

  // Picture files under the data directory's "events/".
  int Pictures() {
    const auto dir = tmp_ / "data" / "events";
    if (!std::filesystem::exists(dir)) return 0;
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_regular_file();
    return n;
  }

  // Replays testdata/scenarios/<name>.jsonl: each line an object with at
  // most one action ("obs", "advance", "close_camera", "close", "delete" of
  // a row by its index among the rows, as the events API deletes it) and
  // any checks of what happened since the last check of the same kind
  // ("rows" is the whole table, "published", "tracks", "locks", "gestures",
  // "record" of an open track, "marks" of the last traced observation,
  // "pictures" on disk).
  void RunScript(const std::string& name) {
    const std::string path = std::string(TAVREL_TESTDATA) + "/scenarios/" + name + ".jsonl";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::shared_ptr<vp::Trace> last_trace;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      if (line.empty()) continue;
      SCOPED_TRACE(name + ".jsonl:" + std::to_string(n));
      const Json step = Json::parse(line);
      if (!engine_) {
        // A first line may set the spacing of periodic writes.
        EngineConfig cfg = Config();
        cfg.update_every = std::chrono::milliseconds(step.value("update_every", int64_t{0}));
        Start(std::move(cfg));
      }
      if (step.contains("obs")) {
        vp::Observation o = ObservationOf(step["obs"]);
        if (o.trace) last_trace = o.trace;
        engine_->Observe(std::move(o));
      }
      if (step.contains("advance")) clock_.Advance(std::chrono::milliseconds(step["advance"].get<int64_t>()));
      if (step.contains("close_camera")) engine_->CloseCamera(step["close_camera"]);
      if (step.contains("close")) engine_->Close();
      if (step.contains("delete")) {
        const store::Event row = Rows().at(step["delete"].get<size_t>());
        RemovePictures(tmp_ / "data", store::DeleteEvent(*store_, row.id));
      }
      if (step.contains("pictures")) EXPECT_EQ(Pictures(), step["pictures"].get<int>()) << "pictures";
      if (step.contains("rows")) {
        std::vector<Json> rows;
        for (const auto& r : Rows()) rows.push_back(RowJSON(r));
        EXPECT_EQ(ListDifferences(step["rows"], rows), "") << "rows";
      }
      if (step.contains("published")) {
        EXPECT_EQ(ListDifferences(step["published"], Published()), "") << "published";
      }
      if (step.contains("tracks")) {
        EXPECT_EQ(ListDifferences(step["tracks"], Tracks()), "") << "tracks";
      }
      if (step.contains("locks")) {
        EXPECT_EQ(ListDifferences(step["locks"], Locks()), "") << "locks";
      }
      if (step.contains("gestures")) {
        EXPECT_EQ(ListDifferences(step["gestures"], Gestures()), "") << "gestures";
      }
      if (step.contains("record")) {
        const Json& r = step["record"];
        OpenEventPtr rec = EngineTesting::Record(*engine_, r.value("did", "c1"), r["track"].get<uint64_t>());
        ASSERT_EQ(rec != nullptr, r.value("open", true)) << "record";
        if (rec && r.contains("settled")) {
          EXPECT_EQ(rec->settled->Fired(), r["settled"].get<bool>()) << "settled";
        }
        if (rec && r.contains("stored")) {
          EXPECT_EQ(rec->stored->Fired(), r["stored"].get<bool>()) << "stored";
        }
      }
      if (step.contains("marks")) {
        ASSERT_TRUE(last_trace);
        std::vector<std::string> stages;
        for (const auto& m : last_trace->marks) stages.push_back(m.stage);
        EXPECT_EQ(Json(stages), step["marks"]) << "marks";
      }
    }
    // Whatever a script did not check must not have happened.
    EXPECT_THAT(Published(), ::testing::IsEmpty()) << "unchecked publications";
    EXPECT_THAT(Tracks(), ::testing::IsEmpty()) << "unchecked track reports";
    EXPECT_THAT(Locks(), ::testing::IsEmpty()) << "unchecked lock reports";
    EXPECT_THAT(Gestures(), ::testing::IsEmpty()) << "unchecked gestures";
    EXPECT_GT(probes_["store"], 0);
  }

  base::FakeClock clock_{kT0};
  RecordingPublisher publisher_{this};
  std::vector<Json> published_;
  std::vector<TrackPath> tracks_;
  std::vector<LockUpdate> locks_;
  std::vector<GestureEvent> gestures_;
};

class ScenarioTest : public EngineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScenarioTest, Replays) { RunScript(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scripts, ScenarioTest,
                         ::testing::Values("start_person", "start_vehicle_animal", "object_ignored", "zero_time",
                                           "updates_spaced", "update_every_set", "update_every_negative",
                                           "better_snapshot", "end_durations", "end_without_record", "identified",
                                           "identified_before_started", "stranger", "unresolved_any",
                                           "unresolved_flip_back", "link_open", "link_ended", "link_expired",
                                           "lock_event", "lock_admits_refuses", "lock_state_people", "gesture",
                                           "bad_input", "hd_frames", "close_camera", "close", "deleted_while_open"),
                         [](const auto& info) { return std::string(info.param); });

store::Event OpenRow(std::string id, int64_t start_ms) {
  store::Event e;
  e.id = std::move(id);
  e.kind = "person_any";
  e.did = "c1";
  e.start_ms = e.end_ms = e.updated_ms = start_ms;
  e.open = true;
  return e;
}

TEST_F(EngineTest, NewEngineClosesLeftOpenRowsAndTheirDisplayedEvents) {
  store::PutEvent(*store_, OpenRow("evt_0000000000000001", kT0 - 60'000));
  store::PutEvent(*store_, OpenRow("evt_0000000000000002", kT0 - 50'000));
  store::Review shown = store::ReviewOf(*store_, "evt_0000000000000001");
  shown.kind = "person_any";
  shown.open = true;
  shown.end_ms = kT0 - 50'000;
  store::PutReview(*store_, shown);
  store::SetMerged(*store_, "evt_0000000000000002", "evt_0000000000000001");

  Start(Config());
  for (const auto& row : Rows()) EXPECT_FALSE(row.open) << row.id;
  EXPECT_FALSE(store::ReviewOf(*store_, "evt_0000000000000001").open);
}

TEST_F(EngineTest, CloseGivesHangingRunsTwelveSecondsOfEngineTime) {
  Start(Config());
  std::atomic<bool> cancelled = false;
  EngineTesting::StartRun(*engine_, [&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    cancelled = true;
  });
  auto closed = std::async(std::launch::async, [&] { engine_->Close(); });
  clock_.WaitForSleepers(1);
  EXPECT_EQ(clock_.WaitForSleepCall(1), std::chrono::milliseconds(12'000));
  clock_.Advance(std::chrono::milliseconds(11'999));
  EXPECT_FALSE(cancelled);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(cancelled);
}

TEST_F(EngineTest, CloseWaitsForARunThatEndsInTime) {
  Start(Config());
  std::promise<void> release;
  std::atomic<bool> cancelled = false;
  EngineTesting::StartRun(*engine_, [&, done = release.get_future().share()](std::stop_token stop) {
    done.wait();
    cancelled = stop.stop_requested();
  });
  auto closed = std::async(std::launch::async, [&] { engine_->Close(); });
  clock_.WaitForSleepers(1);
  EXPECT_NE(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  release.set_value();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(cancelled);
}

TEST_F(EngineTest, CloseWithoutRunsReturnsAtOnce) {
  Start(Config());
  engine_->Close();
  engine_->Close();
  EXPECT_EQ(clock_.SleepCalls(), 0);
}

TEST_F(EngineTest, CleanupCountsAgeOnTheEngineClock) {
  const int64_t day = 86'400'000;
  store::Event old = OpenRow("evt_0000000000000001", kT0 - 8 * day);
  old.open = false;
  store::Event recent = OpenRow("evt_0000000000000002", kT0 - 6 * day);
  recent.open = false;
  store::PutEvent(*store_, old);
  store::PutEvent(*store_, recent);
  Start(Config());
  EXPECT_EQ(engine_->AlertLatency().alert.calls, 0u);
  EXPECT_EQ(engine_->AlertLatency().notify_call.calls, 0u);
  CleanupResult r = engine_->Cleanup(std::chrono::milliseconds(7 * day));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.removed, 1);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].id, recent.id);
  clock_.Advance(std::chrono::milliseconds(2 * day));
  EXPECT_EQ(engine_->Cleanup(std::chrono::milliseconds(7 * day)).removed, 1);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(EngineTest, AFailedWriteIsNeitherPublishedNorLostAndTheNextWriteCarriesIt) {
  Start(Config());
  testkit::LogCapture logs;
  vp::Observation start = ObservationOf(Json::parse(R"({"kind":"track_started","t":0,"track":1,"class":"person"})"));
  engine_->Observe(std::move(start));
  ASSERT_EQ(Published().size(), 1u);
  store_->Run([](store::Db& db) {
    db.Exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  });
  engine_->Observe(ObservationOf(Json::parse(
      R"({"kind":"person_identified","t":100,"track":1,"identity":{"person":"per_ann","confidence":0.9,"by":"face"}})")));
  EXPECT_THAT(Published(), ::testing::IsEmpty());
  EXPECT_THAT(logs.With({"event not stored", "event_id=evt_", "kind="}), ::testing::SizeIs(1));
  EXPECT_EQ(Rows().at(0).kind, "person_any");
  store_->Run([](store::Db& db) { db.Exec("DROP TRIGGER refuse"); });
  engine_->Observe(ObservationOf(Json::parse(R"({"kind":"track_ended","t":200,"track":1})")));
  EXPECT_EQ(Rows().at(0).kind, "person_known");
  EXPECT_EQ(Rows().at(0).person_id, "per_ann");
  EXPECT_THAT(Published(), ::testing::SizeIs(1));
  Tracks();
}

TEST_F(EngineTest, AFailingCallbackKeepsNoRowOpenAndStopsNoLaterObservation) {
  EngineConfig cfg = Config();
  cfg.on_track = [](const TrackPath&) { throw std::runtime_error("feed gone"); };
  cfg.on_lock = [](const LockUpdate&) { throw std::runtime_error("locks gone"); };
  Start(std::move(cfg));
  testkit::LogCapture logs;
  for (const char* line :
       {R"({"kind":"track_started","t":0,"track":1,"class":"person"})", R"({"kind":"track_ended","t":100,"track":1})",
        R"({"kind":"lock_state","t":150,"lock":{"id":"lck_door","state":"moved"}})",
        R"({"kind":"track_started","t":200,"track":2,"class":"person"})"}) {
    engine_->Observe(ObservationOf(Json::parse(line)));
  }
  EXPECT_THAT(logs.With({"track report failed", "event_id=evt_", "feed gone"}), ::testing::SizeIs(1));
  EXPECT_THAT(logs.With({"observation not handled", "obs=lock_state", "locks gone"}), ::testing::SizeIs(1));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].open);
  EXPECT_TRUE(rows[1].open);
  EXPECT_THAT(Published(), ::testing::SizeIs(3));
}

}  // namespace
}  // namespace tavrel::analysis
