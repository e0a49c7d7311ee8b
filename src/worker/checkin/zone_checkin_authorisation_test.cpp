// Who may call the zone and check-in configuration routes: every route ×
// every kind of caller, through the listener's own classification of client
// keys, the route gate and the real handlers of the whole hub, with the
// status each must get and the texts its reply must not show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "store/checkins.h"
#include "store/locks.h"
#include "store/zones.h"
#include "vision/gallery/store.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/localviewer.h"
#include "worker/recognition/recognition.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

enum class Who {
  kNoCertificate,
  kUnknownKey,
  kDevice,         // the owner's device key
  kAccount,        // the owner's account key
  kViewerWord,     // a shared viewer with every word on the camera
  kViewerOther,    // the same words on another camera
  kViewerNoWord,   // live view only, on the camera
  kChannelViewer,  // the API data channel's "viewer" (no owner key proved)
};

const char* Name(Who w) {
  switch (w) {
    case Who::kNoCertificate: return "no certificate";
    case Who::kUnknownKey: return "unknown key";
    case Who::kDevice: return "device";
    case Who::kAccount: return "account";
    case Who::kViewerWord: return "viewer with the word";
    case Who::kViewerOther: return "viewer on another camera";
    case Who::kViewerNoWord: return "viewer without the word";
    case Who::kChannelViewer: return "channel viewer";
  }
  return "?";
}

// One call. In paths, {did} is the shared camera (another one for
// kViewerOther), {point} a stored point, {gid}/{pid} a group and a person
// who is in it and in the family group.
struct Row {
  Who who;
  std::string method, path, body;
  int status;
  std::vector<std::string> not_to_see;
};

const std::vector<std::string> kAll = {"alerts", "live", "names", "notify", "people", "playback", "rules", "settings"};
// Texts only the owner may read back: a point's name, its ids, member fields.
const std::vector<std::string> kPrivate = {"Front door", "cpt_", "grp_", "threshold", "Secret role", "items"};

// The configuration routes of check-ins and group members: owner only,
// except the reads the data channel opens to its viewer.
std::vector<Row> CheckinRows() {
  struct Route {
    std::string method, path, body;
    int owner;          // the owner's status
    int channel;        // the channel viewer's
    bool channel_sees;  // its reply holds the private texts
  } routes[] = {
      {"GET", "/v1/checkin/points", "", 200, 200, true},
      {"POST", "/v1/checkin/points", R"({"name":"Front door","did":"{did}","groups":["grp_family"]})", 201, 403, false},
      {"GET", "/v1/checkin/points/{point}", "", 200, 200, true},
      {"PUT", "/v1/checkin/points/{point}", R"({"name":"Front door","did":"{did}","groups":["grp_family"]})", 200, 403,
       false},
      {"DELETE", "/v1/checkin/points/{point}", "", 204, 403, false},
      {"GET", "/v1/checkin/settings", "", 200, 200, true},
      {"PUT", "/v1/checkin/settings", R"({"absent_minutes":40})", 200, 403, false},
      {"PUT", "/v1/groups/{gid}/members/{pid}", R"({"role":"Secret role"})", 200, 403, false},
      {"DELETE", "/v1/groups/{gid}/members/{pid}", "", 204, 403, false},
      {"GET", "/v1/checkins/status", "", 200, 200, true},
      {"GET", "/v1/checkins", "", 200, 200, true},
      {"POST", "/v1/checkins", R"({"person_id":"{person}","point_id":"{point_id}","kind":"in"})", 201, 403, false},
      {"GET", "/v1/checkins/summary", "", 200, 200, true},
      {"GET", "/v1/checkins/export.csv", "", 200, 200, true},
      {"GET", "/v1/checkins/pending", "", 200, 200, true},
      {"POST", "/v1/checkins/pending/{cpn}/confirm", "", 201, 403, false},
      {"POST", "/v1/checkins/pending/{cpn}/reject", "", 204, 403, false},
      {"GET", "/v1/checkins/{chk}", "", 200, 200, true},
      {"PUT", "/v1/checkins/{chk}", R"({"kind":"seen"})", 200, 403, false},
      {"DELETE", "/v1/checkins/{chk}", "", 204, 403, false},
  };
  std::vector<Row> rows;
  for (const auto& r : routes) {
    for (Who who : {Who::kNoCertificate, Who::kUnknownKey, Who::kViewerWord, Who::kViewerOther, Who::kViewerNoWord}) {
      rows.push_back({who, r.method, r.path, r.body, 403, kPrivate});
    }
    rows.push_back({Who::kDevice, r.method, r.path, r.body, r.owner, {}});
    rows.push_back({Who::kAccount, r.method, r.path, r.body, r.owner, {}});
    rows.push_back({Who::kChannelViewer, r.method, r.path, r.body, r.channel,
                    r.channel_sees ? std::vector<std::string>{} : kPrivate});
  }
  return rows;
}

// A camera's tracking settings: the owner, and a shared viewer holding
// "settings" on that camera. The path names c1 itself, so the viewer of c2
// asks for a camera outside its share.
std::vector<Row> TrackingRows() {
  const std::vector<std::string> settings = {"sensitivity", "zones"};
  std::vector<Row> rows;
  for (const auto& [method, body] : {std::pair<std::string, std::string>{"GET", ""},
                                     std::pair<std::string, std::string>{"PUT", R"({"enabled":true})"}}) {
    const std::string path = "/v1/cameras/c1/tracking";
    for (Who who : {Who::kNoCertificate, Who::kUnknownKey, Who::kViewerNoWord, Who::kChannelViewer}) {
      rows.push_back({who, method, path, body, 403, settings});
    }
    rows.push_back({Who::kViewerOther, method, path, body, 404, settings});
    for (Who who : {Who::kDevice, Who::kAccount, Who::kViewerWord}) rows.push_back({who, method, path, body, 200, {}});
  }
  return rows;
}

// The restricted-zone routes: the owner; a shared viewer with "alerts"
// (and "settings" for changes) on every camera of the zone, whose replies
// never hold owner-only keys; a viewer of another camera reads an empty
// list and finds no zone of c1 (its own zone on c2 it may make).
std::vector<Row> ZoneRows() {
  const std::string body = R"({"name":"Secret shed","did_zones":[{"did":"{did}","zone_id":"door"}]})";
  const std::vector<std::string> owner_only = {"exempt_groups", "duty_methods", "actions"};
  const std::vector<std::string> kNone;
  struct Route {
    std::string method, path, body;
    int owner, word, other;
  } routes[] = {
      {"GET", "/v1/restricted-zones", "", 200, 200, 200},
      {"POST", "/v1/restricted-zones", body, 201, 201, 201},
      {"GET", "/v1/restricted-zones/presets", "", 200, 200, 200},
      {"GET", "/v1/restricted-zones/{rzid}", "", 200, 200, 404},
      {"PUT", "/v1/restricted-zones/{rzid}", body, 200, 200, 404},
      {"DELETE", "/v1/restricted-zones/{rzid}", "", 204, 204, 404},
      {"PUT", "/v1/restricted-zones/{rzid}/state", R"({"state":"open"})", 200, 200, 404},
  };
  std::vector<Row> rows;
  for (const auto& r : routes) {
    for (Who who : {Who::kNoCertificate, Who::kUnknownKey, Who::kViewerNoWord, Who::kChannelViewer}) {
      rows.push_back({who, r.method, r.path, r.body, 403, {"Secret shed"}});
    }
    rows.push_back({Who::kDevice, r.method, r.path, r.body, r.owner, {}});
    rows.push_back({Who::kAccount, r.method, r.path, r.body, r.owner, {}});
    // The presets are templates, with actions, for everyone.
    const bool presets = r.path.ends_with("/presets");
    rows.push_back({Who::kViewerWord, r.method, r.path, r.body, r.word, presets ? kNone : owner_only});
    std::vector<std::string> hidden = presets ? kNone : owner_only;
    if (r.method != "POST") hidden.push_back("Secret shed");
    rows.push_back({Who::kViewerOther, r.method, r.path, r.body, r.other, hidden});
  }
  return rows;
}

// The incident routes: the owner; a shared viewer with "alerts" on the
// incident's camera, never shown the alerts' accounts; a viewer of another
// camera finds none. The export is the owner's alone.
std::vector<Row> IncidentRows() {
  const std::vector<std::string> hidden = {"Secret shed", "acct-secret"};
  struct Route {
    std::string method, path;
    int owner, word, other;
  } routes[] = {
      {"GET", "/v1/restricted-zones/{rzid}/incidents", 200, 200, 404},
      {"GET", "/v1/incidents", 200, 200, 200},
      {"GET", "/v1/incidents/export.csv", 200, 403, 403},
      {"GET", "/v1/incidents/{iid}", 200, 200, 404},
      {"POST", "/v1/incidents/{iid}/ack", 200, 200, 404},
  };
  std::vector<Row> rows;
  for (const auto& r : routes) {
    for (Who who : {Who::kNoCertificate, Who::kUnknownKey, Who::kViewerNoWord, Who::kChannelViewer}) {
      rows.push_back({who, r.method, r.path, "", 403, hidden});
    }
    rows.push_back({Who::kDevice, r.method, r.path, "", r.owner, {}});
    rows.push_back({Who::kAccount, r.method, r.path, "", r.owner, {}});
    rows.push_back({Who::kViewerWord, r.method, r.path, "", r.word, {"acct-secret"}});
    rows.push_back({Who::kViewerOther, r.method, r.path, "", r.other, hidden});
  }
  return rows;
}

// The statistics report: the owner; every viewer whose grant has "playback"
// (on its own cameras: the other camera's viewer reads zeros); the
// channel's viewer, as the owner's session.
std::vector<Row> StatsRows() {
  const std::string path = "/v1/stats?from_ms=1&to_ms=1000";
  std::vector<Row> rows;
  for (Who who : {Who::kNoCertificate, Who::kUnknownKey, Who::kViewerNoWord}) {
    rows.push_back({who, "GET", path, "", 403, {"totals"}});
  }
  for (Who who : {Who::kDevice, Who::kAccount, Who::kChannelViewer}) rows.push_back({who, "GET", path, "", 200, {}});
  for (Who who : {Who::kViewerWord, Who::kViewerOther}) {
    rows.push_back({who, "GET", path, "", 200, {"\"checkins\":{", "pushes"}});
  }
  return rows;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class ZoneCheckinAuthorisation : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    for (const char* did : {"c1", "c2"}) PutMiCamera(did, "10.0.0.2", true);
    gallery::Store& g = *worker_->recognition().Gallery();
    family_ = g.EnsureFamily("Family").id;
    owner_.PublishDevice(std::make_shared<const base::Bytes>(device_.Public()));
    owner_.PublishAccount(std::make_shared<const OwnerAccount>(OwnerAccount{account_.Public(), "acct"}));
    Share(word_viewer_.Public(), {"c1"}, kAll, "g-word");
    Share(other_viewer_.Public(), {"c2"}, kAll, "g-other");
    Share(live_viewer_.Public(), {"c1"}, {"live"}, "g-live");
    ctx_ = ViewerContext{&Store(), base::Zone(), &grant_clock_};
    mux_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
                                     if (channel_) {
                                       // As the session's "api" channel stamps a caller who proved no key.
                                       r.SetValue(Caller{Role::kGuest, {}, Credential::kNone, nullptr, true});
                                       return true;
                                     }
                                     return ClassifyLocal(w, r, ctx_, owner_, testing::kWorkerId);
                                   },
                               .clock = &grant_clock_},
        ApiRoutes(worker_->ApiBindings()));
  }

  void Share(const base::Bytes& viewer, std::vector<std::string> cameras, std::vector<std::string> perms,
             const std::string& id) {
    testing::PutViewerGrant(Store(), device_, viewer, std::move(cameras), std::move(perms), id, grant_clock_.NowMs());
  }

  // The path of a row, with what it names made first.
  std::string Prepare(const Row& row) {
    std::string path = Replace(row.path, "{did}", row.who == Who::kViewerOther ? "c2" : "c1");
    if (path.find("{point}") != std::string::npos) {
      channel_ = false;
      const std::string body = R"({"name":"Front door","did":"c1","groups":["grp_family"]})";
      const auto made = Serve(Who::kDevice, "POST", "/v1/checkin/points", body);
      path = Replace(path, "{point}", json::Parse(made.body()).value("id", ""));
    }
    if (row.path.starts_with("/v1/restricted-zones") && !zone_tracking_) {
      // After the tracking rows, which rewrite c1's settings.
      zone_tracking_ = true;
      const std::string tracking = R"({"enabled":true,"zones":[{"id":"door","name":"Door","include":)"
                                   R"([{"type":"rect","x":0.1,"y":0.1,"w":0.5,"h":0.5}]}]})";
      for (const char* did : {"c1", "c2"}) {
        EXPECT_EQ(Serve(Who::kDevice, "PUT", std::string("/v1/cameras/") + did + "/tracking", tracking).status(), 200);
      }
    }
    if (path.find("{rzid}") != std::string::npos) {
      // A deletion takes a zone of its own; the rest share one.
      if (row.method == "DELETE" || zone_.empty()) {
        const std::string body = R"({"name":"Secret shed","did_zones":[{"did":"c1","zone_id":"door"}]})";
        const auto reply = Serve(Who::kDevice, "POST", "/v1/restricted-zones", body);
        const std::string made = json::Parse(reply.body()).value("id", "");
        if (row.method != "DELETE") zone_ = made;
        path = Replace(path, "{rzid}", made);
      } else {
        path = Replace(path, "{rzid}", zone_);
      }
    }
    if (path.find("{iid}") != std::string::npos) {
      // An acknowledgement takes an incident of its own; reads share one.
      if (row.method == "POST" || incident_.empty()) {
        const std::string id = PutIncident();
        if (row.method != "POST") incident_ = id;
        path = Replace(path, "{iid}", id);
      } else {
        path = Replace(path, "{iid}", incident_);
      }
    }
    path = Fill(path);
    if (path.find("{gid}") != std::string::npos) {
      gallery::Store& g = *worker_->recognition().Gallery();
      const std::string group = g.CreateGroupOf("Club " + std::to_string(++groups_), "custom", true).id;
      const std::string person = g.CreatePerson("Ann", true).id;
      g.AddToGroup(family_, person);
      g.AddToGroup(group, person);
      path = Replace(Replace(path, "{gid}", group), "{pid}", person);
    }
    return path;
  }

  // An alerting incident of the shared zone on c1, its alert sent to an
  // account only the owner may read.
  std::string PutIncident() {
    char id[32];
    std::snprintf(id, sizeof id, "inc_%016x", ++incidents_);
    const std::string data = std::string(R"({"id":")") + id + R"(","zone_id":")" + zone_ +
                             R"(","zone":"Secret shed","kind":"intrusion","state":"alerting","start_ms":)" +
                             std::to_string(grant_clock_.NowMs() - 1000) +
                             R"(,"cameras":["c1"],"alerts":[{"at_ms":1,"repeat":0,"accounts":["acct-secret"],)"
                             R"("results":[{"kind":"notify","ok":true,"duration_ms":1}]}]})";
    store::PutIncident(Store(), {.id = id,
                                 .zone_id = zone_,
                                 .kind = "intrusion",
                                 .state = "alerting",
                                 .start_ms = grant_clock_.NowMs() - 1000,
                                 .data = data});
    return id;
  }

  // A text with the check-in fixtures it names: a member of the family and
  // a point made once, a fresh check-in ({chk}) or pending one ({cpn}) each
  // time, as the writes use them up.
  std::string Fill(std::string text) {
    if (text.find("{person}") != std::string::npos || text.find("{point_id}") != std::string::npos ||
        text.find("{chk}") != std::string::npos || text.find("{cpn}") != std::string::npos) {
      if (person_.empty()) {
        gallery::Store& g = *worker_->recognition().Gallery();
        person_ = g.CreatePerson("Bea", true).id;
        g.AddToGroup(family_, person_);
        const auto made = Serve(Who::kDevice, "POST", "/v1/checkin/points",
                                R"({"name":"Front door","did":"c1","groups":["grp_family"]})");
        point_id_ = json::Parse(made.body()).value("id", "");
      }
      text = Replace(Replace(text, "{person}", person_), "{point_id}", point_id_);
    }
    if (text.find("{chk}") != std::string::npos) {
      const auto made = Serve(Who::kDevice, "POST", "/v1/checkins",
                              R"({"person_id":")" + person_ + R"(","point_id":")" + point_id_ + R"(","kind":"in"})");
      text = Replace(text, "{chk}", json::Parse(made.body()).value("id", ""));
    }
    if (text.find("{cpn}") != std::string::npos) {
      const std::string id = base::NewId("cpn_");
      store::PutPending(Store(), {.id = id,
                                  .person_id = person_,
                                  .person_key = person_,
                                  .person_name = "",
                                  .point_id = point_id_,
                                  .kind = "in",
                                  .at_ms = 1,
                                  .confidence = 0.5,
                                  .masked = false,
                                  .event_id = "",
                                  .method = "",
                                  .did = ""});
      text = Replace(text, "{cpn}", id);
    }
    return text;
  }

  httpserver::ResponseRecorder Serve(Who who, const std::string& method, const std::string& path,
                                     const std::string& body) {
    base::Bytes key;
    switch (who) {
      case Who::kNoCertificate:
      case Who::kChannelViewer: break;
      case Who::kUnknownKey: key = stranger_.Public(); break;
      case Who::kDevice: key = device_.Public(); break;
      case Who::kAccount: key = account_.Public(); break;
      case Who::kViewerWord: key = word_viewer_.Public(); break;
      case Who::kViewerOther: key = other_viewer_.Public(); break;
      case Who::kViewerNoWord: key = live_viewer_.Public(); break;
    }
    channel_ = who == Who::kChannelViewer;
    return testing::ServeKeyed(*mux_, method, path, key, body);
  }

  // Runs the rows; each failing cell names its row.
  void Check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const std::string path = Prepare(row);
      const std::string body = Fill(Replace(row.body, "{did}", row.who == Who::kViewerOther ? "c2" : "c1"));
      const httpserver::ResponseRecorder w = Serve(row.who, row.method, path, body);
      const std::string where = row.method + " " + row.path + " as " + Name(row.who);
      EXPECT_EQ(w.status(), row.status) << where << ": " << w.body();
      for (const auto& text : row.not_to_see)
        EXPECT_EQ(w.body().find(text), std::string::npos) << where << ": " << text;
    }
  }

  base::FakeClock grant_clock_;
  ViewerContext ctx_;
  OwnerKeys owner_;
  sharing::testing::TestKey device_, account_, word_viewer_, other_viewer_, live_viewer_, stranger_;
  std::unique_ptr<httpserver::Mux> mux_;
  bool channel_ = false;
  std::string family_;
  int groups_ = 0;
  std::string zone_;  // the restricted zone the zone rows share
  // The incident the incident reads share, and how many were made.
  std::string incident_;
  int incidents_ = 0;
  bool zone_tracking_ = false;
  std::string person_, point_id_;  // the check-in rows' member and point
};

TEST_F(ZoneCheckinAuthorisation, EveryRouteForEveryCaller) {
  std::vector<Row> rows = CheckinRows();
  EXPECT_EQ(rows.size(), 20u * 8u);
  const std::vector<Row> tracking = TrackingRows();
  EXPECT_EQ(tracking.size(), 2u * 8u);
  rows.insert(rows.end(), tracking.begin(), tracking.end());
  const std::vector<Row> zone_rows = ZoneRows();
  EXPECT_EQ(zone_rows.size(), 7u * 8u);
  rows.insert(rows.end(), zone_rows.begin(), zone_rows.end());
  const std::vector<Row> incident_rows = IncidentRows();
  EXPECT_EQ(incident_rows.size(), 5u * 8u);
  rows.insert(rows.end(), incident_rows.begin(), incident_rows.end());
  const std::vector<Row> stats = StatsRows();
  EXPECT_EQ(stats.size(), 1u * 8u);
  rows.insert(rows.end(), stats.begin(), stats.end());
  Check(rows);
}

}  // namespace
}  // namespace tavrel::worker
