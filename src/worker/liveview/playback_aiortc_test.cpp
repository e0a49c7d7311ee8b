// python3-aiortc, a WebRTC stack written apart from ours, as the viewer of
// a playback session over a "playback:<id>" data channel opened on its own
// live session: every access unit it puts back together is the recorded
// sample byte for byte, in order, and a session of another viewer is
// refused.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "codec/nal.h"
#include "live/aiortc_testing.h"
#include "recording/manager.h"
#include "recording/mp4_reader.h"
#include "recording/player_testing.h"
#include "store/cameras.h"
#include "worker/liveview/playback_testing.h"

namespace tavrel::worker {
namespace {

// "<ts> <sha>" of every whole unit the peer reported on the channel, and
// its notices.
struct Seen {
  std::vector<std::string> units, notices;
};
Seen SeenOn(const std::string& state, const std::string& label) {
  Seen seen;
  std::istringstream in(state);
  for (std::string text; std::getline(in, text);) {
    std::istringstream words(text);
    std::string kind, of;
    words >> kind >> of;
    if (of != label) continue;
    if (kind == "unit") {
      std::string seq, flags, ts, size, sha;
      words >> seq >> flags >> ts >> size >> sha;
      seen.units.push_back(ts + " " + sha);
    } else if (kind == "notice") {
      seen.notices.push_back(text);
    }
  }
  return seen;
}

class PlaybackAiortcTest : public live::testing::AiortcViewerTest {
 protected:
  void SetUp() override {
    AiortcViewerTest::SetUp();
    if (IsSkipped()) return;
    store_ = store::Store::Open(dir_ / "data");
    recording::Config c;
    c.store = store_.get();
    c.data_dir = dir_ / "data";
    c.clock = &rec_clock_;
    c.source = [](std::string_view, std::string_view, std::function<void(const live::Frame&)>) {
      return std::function<void()>([] {});
    };
    rec_ = std::make_shared<recording::Manager>(std::move(c));
    store::SyncCameras(*store_, {{.did = "cam1", .name = "A"}}, 1);
    store::UpdateCamera(*store_, "cam1", {.enabled = true}, 1);
    seg_ = recording::testing::PutSegment(*store_, dir_ / "data", "cam1", "hd", kStart, kSamples, 3);
    pb_ = std::make_unique<Playbacks>(
        PlaybackOptions{store_.get(), &base::SystemClock(), [this] { return rec_; }, engine_.get(), {}});
    engine_->SetPlayback([this](const std::string& id, const live::RtcSession& asking) {
      return pb_->Stream(id, asking);
    });
    routes_ = std::make_unique<testing::PlaybackRoutes>(*pb_, *store_, base::SystemClock());
  }
  void TearDown() override {
    AiortcViewerTest::TearDown();
    pb_.reset();
    if (rec_) rec_->Close();
  }

  std::string Create(const std::string& who) {
    auto r = routes_->Call(who, "POST", "/v1/playback/sessions",
                           R"({"did":"cam1","speed":8,"start_ms":)" + std::to_string(kStart) + "}");
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.value("id", "");
  }

  // "<ts> <sha>" of each recorded sample in Annex B form, as the frames
  // channel carries units.
  std::vector<std::string> Recorded() {
    const auto path = dir_ / "data" / seg_.path;
    const auto info = recording::ReadFile(path);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    uint32_t ts = 0;
    for (const auto& s : info.samples) {
      std::vector<uint8_t> bytes(s.size);
      in.seekg(s.off);
      in.read(reinterpret_cast<char*>(bytes.data()), s.size);
      out.push_back(std::to_string(ts) + " " + live::testing::Sha256Hex(codec::LengthPrefixedToAnnexB(bytes)));
      ts += s.dur;
    }
    return out;
  }

  static constexpr int64_t kStart = 1'767'200'000'000;
  static constexpr int kSamples = 30;
  std::unique_ptr<store::Store> store_;
  // The recorder's time stands just after the recording: on the system
  // clock its ring pruning would take the old segment away mid-test.
  base::FakeClock rec_clock_{kStart + 60'000};
  std::shared_ptr<recording::Manager> rec_;
  store::Segment seg_;
  std::unique_ptr<Playbacks> pb_;
  std::unique_ptr<testing::PlaybackRoutes> routes_;
};

TEST_F(PlaybackAiortcTest, TheChannelCarriesTheRecordedSamplesAndNoOtherViewersSession) {
  const std::string mine = Create(""), theirs = Create("bert");
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(theirs.empty());
  live::SessionOptions o;
  o.owner = true;
  Open("../../live/testdata/frames_peer.py", {"playback:" + mine + ",playback:" + theirs}, std::move(o));

  const auto recorded = Recorded();
  ASSERT_EQ(recorded.size(), static_cast<size_t>(kSamples));
  EXPECT_TRUE(testkit::WaitUntil([&] { return SeenOn(State(), "playback:" + mine).units.size() >= recorded.size(); },
                                 std::chrono::seconds(30)))
      << State() << peer_->Log();
  EXPECT_EQ(SeenOn(State(), "playback:" + mine).units, recorded);

  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        for (const auto& n : SeenOn(State(), "playback:" + theirs).notices) {
          if (n.find("no such playback session") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << State();
  EXPECT_TRUE(SeenOn(State(), "playback:" + theirs).units.empty());
}

}  // namespace
}  // namespace tavrel::worker
