#include "cloud/remote_sessions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "cloud/identity.h"
#include "live/errors.h"
#include "live/rtc_engine.h"
#include "live/rtc_errors.h"
#include "live/rtc_testing.h"

namespace tavrel::cloud {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // hang guard only

const char kFingerprint[] =
    "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

// A browser-like offer of one receive-only H.264 video m-line.
std::string VideoOffer(const std::string& ufrag = "abcd") {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
         "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:" +
         ufrag +
         "\r\na=ice-pwd:0123456789abcdefghijkl\r\na=setup:actpass\r\na=rtcp-mux\r\na=fingerprint:" + kFingerprint +
         "\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
}

RelayRecord OfferRecord(const std::string& session, const std::string& device = "dev1") {
  RelayRecord r;
  r.type = "offer";
  r.session = session;
  r.sdp = VideoOffer();
  r.viewer = RelayViewer{device, "Phone", "acct1"};
  r.tracks = {{"0", "cam1", "hd", ""}};
  return r;
}

// What the hub sent to the cloud, in order.
class Sent {
 public:
  RelaySend Sender() {
    return [this](const RelayRecord& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
      cv_.notify_all();
    };
  }
  // The first record for the session of the type (any type when empty).
  std::optional<RelayRecord> WaitFor(const std::string& session, const std::string& type = "") {
    std::unique_lock lock(mu_);
    std::optional<RelayRecord> found;
    cv_.wait_for(lock, kWait, [&] {
      for (const auto& r : records_) {
        if (r.session == session && (type.empty() || r.type == type)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<RelayRecord> All() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RelayRecord> records_;
};

// An admission that can be held open, to stand for a slow opening.
class Gate {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, kWait, [&] { return !held_; });
    --waiting_;
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

class RelaySessionsTest : public ::testing::Test {
 protected:
  RelaySessionsTest() {
    RemoteSessionHooks hooks;
    hooks.authorize = [this](const ViewerOffer& offer) {
      gate.Pass();
      {
        std::lock_guard lock(mu);
        offers.push_back(offer);
      }
      if (refuse) refuse();
      Access a;
      a.source = [this](const std::string& did, const std::string& quality) -> std::shared_ptr<live::Stream> {
        std::lock_guard lock(mu);
        asked.push_back(did + "/" + quality);
        return stream;
      };
      a.opened = [this](const std::shared_ptr<live::RtcSession>& s) {
        std::lock_guard lock(mu);
        opened.push_back(s);
      };
      return a;
    };
    hooks.open = [this](std::string_view offer, live::SessionOptions o) { return engine.OpenSession(offer, std::move(o)); };
    hooks.ice = [this] {
      ++ice_calls;
      return std::pair{std::vector<IceServer>{}, ice_ttl};
    };
    hooks.cameras = [this] {
      if (cameras_fail) throw Error(live::kErrNotLoggedIn);
      return cameras;
    };
    hooks.stream = [this](std::string_view, const provider::Camera&) { return stream; };
    sessions = std::make_unique<RelaySessions>(std::move(hooks), identity, clock);
  }
  ~RelaySessionsTest() override {
    stream->Close();
    sessions->CloseAll("shutdown");
    sessions.reset();
    engine.Close();
  }

  std::shared_ptr<live::RtcSession> OpenedSession(size_t i) {
    std::lock_guard lock(mu);
    return i < opened.size() ? opened[i] : nullptr;
  }

  live::testing::StepClock engine_clock;
  live::RtcEngine engine{live::testing::LoopbackRtcOptions(engine_clock)};
  base::FakeClock clock;
  std::shared_ptr<const Identity> identity = Identity::FromSeed(std::vector<uint8_t>(32, 7));
  std::shared_ptr<live::Stream> stream = live::Stream::New([](std::stop_token) {
    return std::make_shared<live::testing::TestProducer>(std::vector<live::Media>{live::testing::RecvMedia(
        "video", {live::testing::VideoCodec("H264", "", live::Codec::kWholeAccessUnits)})});
  });
  std::mutex mu;
  std::vector<ViewerOffer> offers;
  std::vector<std::string> asked;
  std::vector<std::shared_ptr<live::RtcSession>> opened;
  std::function<void()> refuse;
  std::atomic<int> ice_calls{0};
  std::chrono::seconds ice_ttl{600};
  std::vector<provider::Camera> cameras;
  bool cameras_fail = false;
  Gate gate;
  std::unique_ptr<RelaySessions> sessions;
  Sent sent;
};

TEST_F(RelaySessionsTest, AnswersWithTheIdentitysSignatureAndTheSlots) {
  RelayRecord offer = OfferRecord("s1");
  offer.viewer->account_id = "";
  offer.account_id = "acct-of-message";
  sessions->Offer(offer, sent.Sender(), {});
  auto answer = sent.WaitFor("s1");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->type, "answer") << answer->code;
  EXPECT_FALSE(answer->sdp.empty());
  EXPECT_EQ(answer->sig, identity->SignAnswer("s1", answer->sdp));
  EXPECT_FALSE(answer->restart);
  ASSERT_EQ(answer->slots.size(), 1u);
  EXPECT_EQ(answer->slots[0]["did"], "cam1");
  // An empty viewer account takes the message's account.
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].account_id, "acct-of-message");
  EXPECT_EQ(offers[0].device_id, "dev1");
  EXPECT_EQ(offers[0].device_name, "Phone");
  auto open = sessions->Session("s1");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->account, "acct-of-message");
}

TEST_F(RelaySessionsTest, RefusesAReusedIdAndThe33rdSessionWithBusy) {
  gate.Hold();
  std::vector<std::future<void>> opening;
  for (int i = 0; i < 32; ++i) {
    opening.push_back(std::async(std::launch::async, [this, i] {
      sessions->Offer(OfferRecord("s" + std::to_string(i)), sent.Sender(), {});
    }));
  }
  ASSERT_TRUE(gate.WaitForWaiting(32));
  // Entries still opening count against the limit.
  sessions->Offer(OfferRecord("s32"), sent.Sender(), {});
  auto busy = sent.WaitFor("s32");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->type, "error");
  EXPECT_EQ(busy->code, "busy");
  EXPECT_EQ(busy->message, "too many sessions, or session id reused");
  gate.Release();
  for (auto& f : opening) f.get();
  ASSERT_TRUE(sent.WaitFor("s0", "answer"));

  sessions->Bye("s1");
  sessions->Offer(OfferRecord("s0"), sent.Sender(), {});  // reuses an open id
  auto errors = sent.All();
  auto reused = std::find_if(errors.begin(), errors.end(),
                             [](const RelayRecord& r) { return r.session == "s0" && r.type == "error"; });
  ASSERT_NE(reused, errors.end());
  EXPECT_EQ(reused->code, "busy");
  EXPECT_EQ(sessions->Count(), 31u);
}

TEST_F(RelaySessionsTest, AByeWhileOpeningClosesTheNewSessionAndSendsNoAnswer) {
  gate.Hold();
  auto opening = std::async(std::launch::async, [this] { sessions->Offer(OfferRecord("s1"), sent.Sender(), {}); });
  ASSERT_TRUE(gate.WaitForWaiting(1));
  sessions->Bye("s1");  // never waits for the opening
  gate.Release();
  opening.get();
  auto s = OpenedSession(0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CloseReason(), "bye");
  EXPECT_TRUE(sent.All().empty());
  EXPECT_EQ(sessions->Count(), 0u);
}

TEST_F(RelaySessionsTest, AConnectionThatEndedEntersNoSession) {
  std::stop_source ended;
  ended.request_stop();
  sessions->Offer(OfferRecord("s1"), sent.Sender(), ended.get_token());
  EXPECT_TRUE(offers.empty());
  EXPECT_EQ(sessions->Count(), 0u);
}

TEST_F(RelaySessionsTest, TheHubSaysByeOnlyForSessionsItEnded) {
  sessions->Offer(OfferRecord("cloud-ended"), sent.Sender(), {});
  sessions->Offer(OfferRecord("hub-ended"), sent.Sender(), {});
  ASSERT_TRUE(sent.WaitFor("hub-ended", "answer"));
  auto first = sessions->Session("cloud-ended");
  ASSERT_TRUE(first);
  sessions->Bye("cloud-ended");
  EXPECT_EQ(first->rtc->CloseReason(), "bye");
  ASSERT_TRUE(first->rtc->Done().Wait({}));

  auto second = sessions->Session("hub-ended");
  ASSERT_TRUE(second);
  second->rtc->CloseFor("viewer_closed");
  ASSERT_TRUE(sent.WaitFor("hub-ended", "bye"));
  for (const auto& r : sent.All()) EXPECT_FALSE(r.session == "cloud-ended" && r.type == "bye");
  EXPECT_EQ(sessions->Count(), 0u);
}

TEST_F(RelaySessionsTest, ARestartBelongsToTheDeviceAndAccountThatOpened) {
  sessions->Offer(OfferRecord("s1", "dev1"), sent.Sender(), {});
  ASSERT_TRUE(sent.WaitFor("s1", "answer"));
  struct Case {
    const char* name;
    std::string device, account;
    const char* want;
  };
  const Case cases[] = {
      {"another device", "dev2", "acct1", "session_not_found"},
      {"another account", "dev1", "acct2", "session_not_found"},
      {"the same viewer", "dev1", "acct1", "answer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    RelayRecord restart = OfferRecord("s1");
    restart.restart = true;
    restart.sdp = VideoOffer("rs" + std::to_string(n));
    restart.viewer = RelayViewer{c.device, "", c.account};
    Sent out;
    sessions->Offer(restart, out.Sender(), {});
    auto reply = out.WaitFor("s1");
    ASSERT_TRUE(reply) << c.name;
    if (std::string(c.want) == "answer") {
      EXPECT_EQ(reply->type, "answer") << c.name << " " << reply->code;
      EXPECT_TRUE(reply->restart);
      EXPECT_EQ(reply->sig, identity->SignAnswer("s1", reply->sdp));
    } else {
      EXPECT_EQ(reply->code, c.want) << c.name;
      EXPECT_EQ(reply->message, "no such session on the mini PC");
    }
    ASSERT_TRUE(sessions->Session("s1")) << c.name << ": the session stays";
    ++n;
  }
  EXPECT_EQ(offers.size(), 1u) << "a restart needs no new admission";
}

TEST_F(RelaySessionsTest, AnOfferWithoutTracksOpensTheNamedCamerasQuality) {
  struct Case {
    std::string quality, want;
  };
  const Case cases[] = {{"sd", "cam9/sd"}, {"hd", "cam9/hd"}, {"", "cam9/hd"}, {"low", "cam9/hd"}};
  int n = 0;
  for (const Case& c : cases) {
    RelayRecord offer = OfferRecord("q" + std::to_string(n++));
    offer.tracks.clear();
    offer.camera = "cam9";
    offer.quality = c.quality;
    {
      std::lock_guard lock(mu);
      asked.clear();
    }
    sessions->Offer(offer, sent.Sender(), {});
    ASSERT_TRUE(sent.WaitFor(offer.session, "answer")) << c.quality;
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], c.want) << c.quality;
  }
}

TEST_F(RelaySessionsTest, ErrorsCarryOnlyTheirOwnTexts) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::string sdp;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"access error", [] { throw AccessError("owner_changed", "this mini PC is waiting for a new owner"); },
       VideoOffer(), "owner_changed", "this mini PC is waiting for a new owner"},
      {"other refusal", [] { throw Error("store: /var/lib/tavrel/x.db locked"); }, VideoOffer(), "forbidden",
       "this account may not view this mini PC"},
      {"bad offer", nullptr, "v=0 /etc/passwd", "invalid_request", "offer or tracks not acceptable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    refuse = c.refuse;
    RelayRecord offer = OfferRecord("e" + std::to_string(n++));
    offer.sdp = c.sdp;
    sessions->Offer(offer, sent.Sender(), {});
    auto reply = sent.WaitFor(offer.session);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->type, "error") << c.name;
    EXPECT_EQ(reply->code, c.code) << c.name;
    EXPECT_EQ(reply->message, c.message) << c.name;
  }
  EXPECT_EQ(sessions->Count(), 0u);
}

TEST_F(RelaySessionsTest, IceServersAreKeptForHalfTheirTimeToLiveAtMostFiveMinutes) {
  struct Case {
    std::chrono::seconds ttl, reused, refetched;
  };
  const Case cases[] = {{600s, 299s, 301s}, {120s, 59s, 61s}};
  int n = 0;
  for (const Case& c : cases) {
    ice_ttl = c.ttl;
    clock.Advance(1h);  // past any earlier cache
    const int before = ice_calls.load();
    auto offer = [&](std::chrono::seconds after) {
      clock.Advance(after);
      RelayRecord o = OfferRecord("i" + std::to_string(n++));
      sessions->Offer(o, sent.Sender(), {});
      ASSERT_TRUE(sent.WaitFor(o.session, "answer"));
    };
    offer(0s);
    offer(c.reused);
    EXPECT_EQ(ice_calls.load() - before, 1) << c.ttl.count();
    offer(c.refetched - c.reused);
    EXPECT_EQ(ice_calls.load() - before, 2) << c.ttl.count();
  }
}

TEST_F(RelaySessionsTest, TheDefaultSourceNamesWhyACameraCannotBeShown) {
  provider::Camera listed;
  listed.did = "cam1";
  listed.ip = "192.0.2.10";
  provider::Camera no_ip;
  no_ip.did = "cam2";
  cameras = {listed, no_ip};
  struct Case {
    std::string did;
    bool list_fails;
    const char* code;  // empty: the stream
  };
  const Case cases[] = {
      {"cam1", false, ""},
      {"cam2", false, "camera_offline"},
      {"cam3", false, "camera_not_found"},
      {"cam1", true, ""},  // found in the list read before
      {"cam4", true, "xiaomi_not_signed_in"},
  };
  for (const Case& c : cases) {
    // A failing read is tried only once the list is old.
    if (c.list_fails) clock.Advance(kRemoteCameraListAge + 1s);
    cameras_fail = c.list_fails;
    try {
      EXPECT_EQ(sessions->Source(c.did, "hd"), stream) << c.did;
      EXPECT_STREQ(c.code, "") << c.did;
    } catch (const live::StreamError& e) {
      EXPECT_EQ(e.code(), c.code) << c.did;
    }
  }
}

}  // namespace
}  // namespace tavrel::cloud
