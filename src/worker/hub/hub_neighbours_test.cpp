// What the worker publishes reaches each "state" channel as its viewer may
// see it: the owner everything, a shared viewer its share's cameras and,
// with "playback", their events; layouts only the owner.
#include "worker/hub/hub_neighbours.h"

#include <gtest/gtest.h>

#include "live/errors.h"
#include "live/rtc_engine.h"
#include "store/locks.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/state_testing.h"
#include "worker/recorder/recorder.h"

namespace tavrel::worker {
namespace {

using testing::Summaries;
using Lines = std::vector<std::string>;

class HubNeighboursTest : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    mi_->SetReady(true);
    PutMiCamera("101", "192.168.1.5", true);
    PutMiCamera("102", "192.168.1.6", true);
    channels_ = std::make_unique<testing::StateChannels>(worker_->rtc().hub());
  }
  void TearDown() override { channels_.reset(); }

  void Refresh(bool online_101) {
    mi_->SetCameras({MiCamera("101", "192.168.1.5", online_101), MiCamera("102", "192.168.1.6", true)});
    worker_->cameras().RefreshCameras();
  }
  void PublishEvent(const json::Json& event) { worker_->recorder().Publisher().PublishEvent(event); }

  std::unique_ptr<testing::StateChannels> channels_;
};

TEST_F(HubNeighboursTest, EachChannelSeesWhatItsViewerMay) {
  auto owner = channels_->Open();
  auto only_101 = channels_->Open(testing::SharedView(*worker_, clock_, {"101"}, {"live"}));
  auto playback_102 = channels_->Open(testing::SharedView(*worker_, clock_, {"102"}, {"live", "playback"}));

  struct Step {
    const char* name;
    std::function<void()> act;
    Lines owner, only_101, playback_102;
  } steps[] = {
      {"cameras listed",
       [&] { Refresh(true); },
       {"camera 101 online", "camera 102 online"},
       {"camera 101 online"},
       {"camera 102 online"}},
      {"the same list again", [&] { Refresh(true); }, {}, {}, {}},
      {"101 goes offline", [&] { Refresh(false); }, {"camera 101 offline"}, {"camera 101 offline"}, {}},
      {"a layout is stored",
       [&] {
         auto put = Call("PUT", "/v1/layouts/regular", R"({"mode":"grid","grid":{"columns":3,"order":["101"]}})");
         ASSERT_EQ(put.status, 200) << put.text;
       },
       {"layout regular"},
       {},
       {}},
      {"an event of 102",
       [&] {
         PublishEvent({{"kind", "motion"}, {"did", "102"}});
       },
       {"event motion 102"},
       {},
       {"event motion 102"}},
      {"an event of 101: only_101 lacks playback",
       [&] {
         PublishEvent({{"kind", "motion"}, {"did", "101"}});
       },
       {"event motion 101"},
       {},
       {}},
      {"a check-in",
       [&] {
         PublishEvent({{"type", "checkin"}, {"did", "102"}});
       },
       {"event  102"},
       {},
       {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(Summaries(*owner), s.owner);
    EXPECT_EQ(Summaries(*only_101), s.only_101);
    EXPECT_EQ(Summaries(*playback_102), s.playback_102);
  }
}

TEST_F(HubNeighboursTest, TheLayoutReachesTheOwnerAsStored) {
  auto owner = channels_->Open();
  auto put = Call("PUT", "/v1/layouts/compact", R"({"mode":"grid","grid":{"columns":2,"order":["mihome:101"]}})");
  ASSERT_EQ(put.status, 200) << put.text;
  auto messages = live::testing::Drain(*owner);
  ASSERT_EQ(messages.size(), 1u);
  const json::Json m = json::Parse(messages[0]);
  EXPECT_EQ(m["class"], "compact");
  EXPECT_EQ(m["layout"], put.body);
  EXPECT_EQ(m["layout"]["grid"]["order"][0], "101");
}

TEST_F(HubNeighboursTest, EventsOverSixteenKiBAreRefusedWithTheHubsText) {
  auto owner = channels_->Open();
  json::Json fits = {{"did", "101"}, {"pad", ""}};
  fits["pad"] = std::string(live::Hub::kMaxEventBytes - fits.dump().size(), 'x');
  json::Json over = fits;
  over["pad"] = fits["pad"].get<std::string>() + "x";
  struct Case {
    const char* name;
    json::Json event;
    bool taken;
  } cases[] = {
      {"16384 bytes", fits, true},
      {"16385 bytes", over, false},
      {"a list", json::Json::array({1}), false},
      {"a text", "event", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.taken) {
      EXPECT_NO_THROW(PublishEvent(c.event));
    } else {
      try {
        PublishEvent(c.event);
        ADD_FAILURE() << "taken";
      } catch (const Error& e) {
        EXPECT_TRUE(e.Is(live::kErrEventNotObject));
        EXPECT_STREQ(e.what(), "tavrel: event must be a JSON object of at most 16 KiB");
      }
    }
    EXPECT_EQ(live::testing::Drain(*owner).size(), c.taken ? 1u : 0u);
  }
}

TEST_F(HubNeighboursTest, SigningOutForgetsTheCamerasForLaterChannels) {
  Refresh(false);
  EXPECT_EQ(Summaries(*channels_->Open()), (Lines{"camera 101 offline", "camera 102 online"}));
  worker_->cameras().SignOut(*mi_);
  EXPECT_EQ(Summaries(*channels_->Open()), Lines{});
}

// Another feature's neighbours get the calls that are not the hub's.
TEST_F(HubNeighboursTest, TheRestGoesToTheNeighboursGiven) {
  struct Recording final : Neighbours {
    void PublishCamera(const std::string& did, bool) override { calls.push_back("camera " + did); }
    void ForgetCamerasIf(const CameraPredicate&) override { calls.push_back("forget"); }
    void LockEvent(const std::string& did, const std::string&, const std::string&, int64_t) override {
      calls.push_back("lock " + did);
    }
    void PublishEvent(const json::Json&) override { calls.push_back("event"); }
    void RestartCamera(const std::string& did) override { calls.push_back("restart " + did); }
    void RenewLockReference(const store::StoredLock& lock) override { calls.push_back("renew " + lock.id); }
    void PushLocks(const std::string& did) override { calls.push_back("push " + did); }
    Lines calls;
  };
  auto rest = std::make_shared<Recording>();
  HubNeighbours nb(worker_->rtc().hub(), rest);
  auto owner = channels_->Open();
  nb.PublishCamera("101", true);
  nb.ForgetCamerasIf([](const std::string&) { return true; });
  nb.PublishEvent({{"did", "101"}});
  nb.LockEvent("101", "camera_offline", "evt_1", 1);
  nb.RestartCamera("102");
  nb.RenewLockReference({.id = "lk_1", .did = "101"});
  nb.PushLocks("101");
  EXPECT_EQ(rest->calls, (Lines{"lock 101", "restart 102", "renew lk_1", "push 101"}));
  EXPECT_EQ(Summaries(*owner), (Lines{"camera 101 online", "event  101"}));
}

}  // namespace
}  // namespace tavrel::worker
