// Who may call the guided enrolment routes: every route × every kind of
// caller, through the listener's own classification of client keys, the
// route gate and the real handlers of the whole hub, each call on a session
// of its own started by the owner or by the viewer the row names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "store/sharing.h"
#include "vision/gallery/store.h"
#include "worker/guided/guided_control_testing.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/localviewer.h"
#include "worker/recognition/recognition.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

enum class Who {
  kDevice,       // the owner's device key
  kAccount,      // the owner's account key
  kStarter,      // a viewer with "people" on the camera, who starts the session
  kOtherViewer,  // another viewer with "people" on the camera
  kOtherCamera,  // a viewer with "people" on another camera
  kNoPeople,     // a viewer with every other word on the camera
  kStranger,     // an unknown key
  kRevoked,      // a viewer with "people" on the camera, its grant revoked
};

const char* Name(Who w) {
  switch (w) {
    case Who::kDevice: return "device";
    case Who::kAccount: return "account";
    case Who::kStarter: return "starting viewer";
    case Who::kOtherViewer: return "another viewer";
    case Who::kOtherCamera: return "viewer on another camera";
    case Who::kNoPeople: return "viewer without people";
    case Who::kStranger: return "stranger";
    case Who::kRevoked: return "revoked viewer";
  }
  return "?";
}

struct Row {
  Who who;
  std::string method, path, body;
  int status;
  std::string message;  // of the error, when it must be this one
};

const std::vector<std::string> kAllBut = {"alerts", "live", "names", "notify", "playback", "rules", "settings"};

std::vector<Row> Rows() {
  struct Route {
    std::string method, path, body;
    int ok;  // an authorised caller's status on a fresh session
  } routes[] = {
      {"GET", "/v1/guided/{gsid}/events", "", 200},
      {"POST", "/v1/guided/{gsid}/trust", "", 200},
      // No capture yet: the handler answers, and nothing is stored.
      {"POST", "/v1/guided/{gsid}/finish", "", 422},
      {"DELETE", "/v1/guided/{gsid}", "", 204},
  };
  std::vector<Row> rows;
  const std::string start = R"({"did":"c1"})";
  for (Who who : {Who::kDevice, Who::kAccount, Who::kStarter, Who::kOtherViewer}) {
    rows.push_back({who, "POST", "/v1/people/{pid}/guided", start, 201, ""});
  }
  rows.push_back({Who::kOtherCamera, "POST", "/v1/people/{pid}/guided", start, 404, "no such camera"});
  for (Who who : {Who::kNoPeople, Who::kStranger, Who::kRevoked}) {
    rows.push_back({who, "POST", "/v1/people/{pid}/guided", start, 403, ""});
  }
  for (const Route& r : routes) {
    for (Who who : {Who::kDevice, Who::kAccount, Who::kStarter})
      rows.push_back({who, r.method, r.path, r.body, r.ok, ""});
    for (Who who : {Who::kOtherViewer, Who::kOtherCamera}) {
      rows.push_back({who, r.method, r.path, r.body, 404, "no such guided session"});
    }
    for (Who who : {Who::kNoPeople, Who::kStranger, Who::kRevoked})
      rows.push_back({who, r.method, r.path, r.body, 403, ""});
  }
  // Choosing the target is the owner's alone; the session has not seen track 1.
  const std::string target = R"({"track_id":1})";
  for (Who who : {Who::kDevice, Who::kAccount}) {
    rows.push_back({who, "POST", "/v1/guided/{gsid}/target", target, 422, "this person is not in view any more"});
  }
  for (Who who : {Who::kStarter, Who::kOtherViewer, Who::kOtherCamera, Who::kNoPeople, Who::kStranger, Who::kRevoked}) {
    rows.push_back({who, "POST", "/v1/guided/{gsid}/target", target, 403, ""});
  }
  return rows;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

class GuidedAuthorisation : public CameraApiTest {
 protected:
  void Configure(Config& c) override { c.guided_vision = std::make_shared<testing::QuietVision>(); }
  void SetUp() override {
    CameraApiTest::SetUp();
    for (const char* did : {"c1", "c2"}) PutMiCamera(did, "10.0.0.2", true);
    person_ = worker_->recognition().Gallery()->CreatePerson("Ann", true).id;
    owner_.PublishDevice(std::make_shared<const base::Bytes>(device_.Public()));
    owner_.PublishAccount(std::make_shared<const OwnerAccount>(OwnerAccount{account_.Public(), "acct"}));
    Share(starter_.Public(), {"c1"}, {"live", "names", "people"}, "g-starter");
    Share(other_.Public(), {"c1"}, {"live", "names", "people"}, "g-other");
    Share(other_camera_.Public(), {"c2"}, {"live", "names", "people"}, "g-c2");
    Share(no_people_.Public(), {"c1"}, kAllBut, "g-nopeople");
    Share(revoked_.Public(), {"c1"}, {"live", "names", "people"}, "g-revoked");
    auto row = store::GetGrant(Store(), "g-revoked");
    row.state = "revoked";
    store::PutGrant(Store(), row);
    ctx_ = ViewerContext{&Store(), base::Zone(), &grant_clock_};
    mux_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
                                     return ClassifyLocal(w, r, ctx_, owner_, testing::kWorkerId);
                                   },
                               .clock = &grant_clock_},
        ApiRoutes(worker_->ApiBindings()));
  }
  void Share(const base::Bytes& viewer, std::vector<std::string> cameras, std::vector<std::string> perms,
             const std::string& id) {
    testing::PutViewerGrant(Store(), device_, viewer, std::move(cameras), std::move(perms), id, grant_clock_.NowMs());
  }

  base::Bytes KeyOf(Who who) {
    switch (who) {
      case Who::kDevice: return device_.Public();
      case Who::kAccount: return account_.Public();
      case Who::kStarter: return starter_.Public();
      case Who::kOtherViewer: return other_.Public();
      case Who::kOtherCamera: return other_camera_.Public();
      case Who::kNoPeople: return no_people_.Public();
      case Who::kStranger: return stranger_.Public();
      case Who::kRevoked: return revoked_.Public();
    }
    return {};
  }

  // One call; a stream's client is gone from the start, so it answers its
  // head and ends.
  httpserver::ResponseRecorder Serve(Who who, const std::string& method, const std::string& path,
                                     const std::string& body) {
    httpserver::Request r;
    r.method = method;
    r.target = r.path = path;
    r.client_key = KeyOf(who);
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    std::stop_source gone;
    gone.request_stop();
    r.stop = gone.get_token();
    const uint64_t limit = mux_->Prepare(r);
    r.SetBody(body, body.size() > limit);
    httpserver::ResponseRecorder w;
    mux_->Serve(w, r);
    return w;
  }

  // No session runs; then, for a session route, one started by the starting
  // viewer when the row's caller is a viewer of the camera, else by the owner.
  std::string Prepare(const Row& row) {
    EndAllGuided(worker_->guided().state(), *config_.clock);
    std::string path = Replace(row.path, "{pid}", person_);
    if (path.find("{gsid}") == std::string::npos) return path;
    const Who starter = row.who == Who::kStarter || row.who == Who::kOtherViewer ? Who::kStarter : Who::kDevice;
    const auto started = Serve(starter, "POST", "/v1/people/" + person_ + "/guided", R"({"did":"c1"})");
    EXPECT_EQ(started.status(), 201) << started.body();
    return Replace(path, "{gsid}", json::Parse(started.body()).value("session_id", ""));
  }

  base::FakeClock grant_clock_;
  ViewerContext ctx_;
  OwnerKeys owner_;
  sharing::testing::TestKey device_, account_, starter_, other_, other_camera_, no_people_, revoked_, stranger_;
  std::string person_;
};

TEST_F(GuidedAuthorisation, EveryRouteForEveryCaller) {
  const std::vector<Row> rows = Rows();
  EXPECT_EQ(rows.size(), 8u + 4u * 8u + 8u);
  for (const Row& row : rows) {
    const std::string path = Prepare(row);
    const httpserver::ResponseRecorder w = Serve(row.who, row.method, path, row.body);
    const std::string where = row.method + " " + row.path + " as " + Name(row.who);
    EXPECT_EQ(w.status(), row.status) << where << ": " << w.body();
    if (!row.message.empty()) {
      EXPECT_EQ(json::Parse(w.body())["error"]["message"], row.message) << where;
    }
  }
}

}  // namespace
}  // namespace tavrel::worker
