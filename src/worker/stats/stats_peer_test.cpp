// The statistics report with independent oracles: zdump's list of a zone's
// offset changes for the offsets the statements take and for the local
// midnights of the report's days, and the built tavrel under `tavrel
// serve`, asked with curl by the owner and by shared viewers.
#include <gtest/gtest.h>

#include <date/date.h>

#include <regex>
#include <sstream>

#include "base/process.h"
#include "store/checkins.h"
#include "vision/gallery/store.h"
#include "worker/hub/curl_hub_testing.h"
#include "worker/stats/stats_report.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kMar31 = 19'813 * kDay;  // 2024-03-31 00:00 UTC

// An instant and the offset zdump says holds from it (ms).
struct Offset {
  int64_t at_ms;
  int64_t offset_ms;
};

// Every line of `zdump -v -c 2024,2027 zone`: the second before and the
// second of each change, with the offset then.
std::vector<Offset> Zdump(const std::string& zone) {
  // "Europe/Berlin  Sun Mar 31 01:00:00 2024 UT = Sun Mar 31 03:00:00 2024 CEST isdst=1 gmtoff=7200"
  static const std::regex line(R"(^\S+\s+\w{3} (\w{3})\s+(\d+) (\d\d):(\d\d):(\d\d) (\d{4}) UT = .*gmtoff=(-?\d+)$)");
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto r = base::RunProcess({"/usr/bin/zdump", "-v", "-c", "2024,2027", zone}, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Offset> out;
  std::istringstream lines{std::string(base::AsText(r.out))};
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    const auto n = [&](int i) { return std::stoll(m[i].str()); };
    const auto month = static_cast<unsigned>(kMonths.find(m[1].str()) / 3 + 1);
    const int64_t day =
        date::sys_days(date::year(static_cast<int>(n(6))) / date::month(month) / date::day(static_cast<unsigned>(n(2))))
            .time_since_epoch()
            .count();
    out.push_back({((day * 86'400 + n(3) * 3600 + n(4) * 60 + n(5)) * 1000), n(7) * 1000});
  }
  return out;
}

// The offset of the shifts at t: the last at or before it, else the first.
int64_t OffsetAt(const std::vector<store::ZoneShift>& shifts, int64_t t) {
  int64_t offset = shifts.front().offset_ms;
  for (size_t i = 1; i < shifts.size() && shifts[i].from_ms <= t; ++i) offset = shifts[i].offset_ms;
  return offset;
}

TEST(StatsZdumpTest, ZoneShiftsAgreeWithZdump) {
  const int64_t from = 19'723 * kDay, to = from + 3 * 365 * kDay;  // 2024-01-01 to the end of 2026
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/Santiago"}) {
    const auto shifts = ReportShifts(base::Zone::Named(name), from, to);
    const auto oracle = Zdump(name);
    ASSERT_GE(oracle.size(), 12u) << name;
    int changes = 0;
    for (size_t i = 0; i < oracle.size(); ++i) {
      if (oracle[i].at_ms < from || oracle[i].at_ms > to) continue;
      EXPECT_EQ(OffsetAt(shifts, oracle[i].at_ms), oracle[i].offset_ms) << name << " at " << oracle[i].at_ms;
      changes += i > 0 && oracle[i].offset_ms != oracle[i - 1].offset_ms;
    }
    EXPECT_EQ(static_cast<int>(shifts.size()) - 1, changes) << name;
    EXPECT_EQ(shifts.front().from_ms, from);
  }
}

// The local midnight of a UTC day number by zdump's offsets.
int64_t ZdumpMidnight(const std::vector<Offset>& oracle, int64_t day) {
  int64_t guess = day * kDay;
  for (int i = 0; i < 3; ++i) {
    int64_t offset = oracle.front().offset_ms;
    for (const Offset& o : oracle) {
      if (o.at_ms <= guess) offset = o.offset_ms;
    }
    guess = day * kDay - offset;
  }
  return guess;
}

class StatsPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    Serve({.ns_prefix = "st", .cameras = {"rtsp:porch", "rtsp:yard"}, .perms = {"live", "playback"}});
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string worker_id = ListeningWorkerIds(hub_->Log()).at(0);
    ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
    {
      auto s = store::Store::Open(DataDir());
      PutViewerGrant(*s, worker_id, "g2", "viewer-2", full_, {"rtsp:porch"}, {"alerts", "live", "names", "playback"});
      PutViewerGrant(*s, worker_id, "g3", "viewer-3", blind_, {"rtsp:porch"}, {"alerts", "live", "names"});
      auto g = gallery::Store::Open(DataDir() / "gallery", s->GalleryKey());
      person_ = g->CreatePerson("Ana", true).id;
      g->Close();
      // Saturday to Monday around Berlin's change to summer time.
      const struct {
        const char* id;
        int64_t at;
        const char* did;
        std::string people;
      } events[] = {{"evt_0000000000000001", kMar31 - 14 * kHour, "rtsp:porch", "[\"" + person_ + "\"]"},
                    {"evt_0000000000000002", kMar31 + 30 * 60'000, "rtsp:yard", "[]"},
                    {"evt_0000000000000003", kMar31 + 90 * 60'000, "rtsp:porch", "[]"},
                    {"evt_0000000000000004", kMar31 + kDay + 20 * kHour, "rtsp:porch", "[]"}};
      s->Run([&](store::Db& db) {
        for (const auto& e : events) {
          db.Run(
              "INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms, review_kind, review_people) "
              "VALUES (?, 'person_any', ?, ?, ?, 0, 'person_any', ?)",
              e.id, e.did, e.at, e.at, e.people);
        }
        db.Run("INSERT INTO notifications (loc_key, did, sent_ms) VALUES ('x', 'rtsp:porch', ?)", kMar31);
      });
      store::PutCheckin(*s, {.id = "chk_0000000000000001",
                             .person_id = person_,
                             .person_key = person_,
                             .point_id = "cpt_0000000000000001",
                             .kind = "in",
                             .at_ms = kMar31 + 8 * kHour,
                             .source = "manual"});
    }
    Start();
  }

  std::string person_;
  testkit::Cert full_ = testkit::MakeCert(dir_.path(), "full", "ec");
  testkit::Cert blind_ = testkit::MakeCert(dir_.path(), "blind", "ec");
};

TEST_F(StatsPeerTest, OwnerAndSharedViewersAskForTheReport) {
  const int64_t from = kMar31 - kDay - kHour, to = kMar31 + 2 * kDay - 2 * kHour - 1;  // Berlin's Sat to Mon
  const std::string path =
      "/v1/stats?from_ms=" + std::to_string(from) + "&to_ms=" + std::to_string(to) + "&tz=Europe/Berlin";
  const auto owner = Curl(account_, "GET", path);
  ASSERT_EQ(owner.status, 200) << hub_->Log();
  EXPECT_EQ(owner.body["tz"], "Europe/Berlin");
  EXPECT_EQ(owner.body["totals"]["events"], 4);
  EXPECT_EQ(owner.body["totals"]["cameras"], 2);
  // Every day starts at the local midnight zdump gives, the day of the
  // change an hour later in UTC terms than the next.
  const auto oracle = Zdump("Europe/Berlin");
  ASSERT_EQ(owner.body["days"].size(), 3u);
  const int64_t events[] = {1, 2, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(owner.body["days"][i]["start_ms"], ZdumpMidnight(oracle, kMar31 / kDay - 1 + i)) << i;
    EXPECT_EQ(owner.body["days"][i]["events"], events[i]) << i;
  }
  EXPECT_EQ(owner.body["days"][1]["date"], "2024-03-31");
  EXPECT_EQ(owner.body["week_hours"][6][3], 1);  // 01:30 UTC is 03:30 local on Sunday
  EXPECT_EQ(owner.body["people"]["by_person"][0]["name"], "Ana");
  EXPECT_EQ(owner.body["checkins"]["total"], 1);
  EXPECT_EQ(owner.body["checkins"]["by_person"][0]["name"], "Ana");
  EXPECT_EQ(owner.body["alerts"]["pushes"], 1);
  // Without tz the machine's own zone.
  EXPECT_EQ(Curl(account_, "GET", "/v1/stats?from_ms=1&to_ms=2").body["tz"], "Local");

  const auto viewer = Curl(viewer_, "GET", path);  // playback only, on the porch
  ASSERT_EQ(viewer.status, 200) << viewer.body;
  EXPECT_EQ(viewer.body["totals"]["events"], 3);
  EXPECT_EQ(viewer.body["people"]["names"], false);
  EXPECT_EQ(viewer.body["people"]["by_person"], json::Json::array());
  EXPECT_TRUE(viewer.body["alerts"].is_null());
  EXPECT_TRUE(viewer.body["checkins"].is_null());
  EXPECT_EQ(Curl(viewer_, "GET", path + "&cameras=rtsp:yard").body["totals"]["events"], 0);

  const auto full = Curl(full_, "GET", path);
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body["people"]["by_person"][0]["name"], "Ana");
  EXPECT_TRUE(full.body["alerts"].is_object());
  EXPECT_FALSE(full.body["alerts"].contains("pushes"));
  EXPECT_TRUE(full.body["checkins"].is_null());

  const auto blind = Curl(blind_, "GET", path);
  EXPECT_EQ(blind.status, 403);
  EXPECT_EQ(blind.body["error"]["message"], "this share does not include events");

  for (const std::string& bad : {std::string("&tz=../../etc/passwd"), std::string("&tz=Local"),
                                 "&tz=" + std::string(65, 'A'), std::string("&cameras=rtsp:porch,")}) {
    const auto r = Curl(account_, "GET", path + bad);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.body["error"]["code"], "invalid_request") << bad;
  }
}

}  // namespace
}  // namespace tavrel::worker
