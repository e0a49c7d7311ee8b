// A camera's HD side: PushHD and HDReleased reach its feed, the feed's
// decoder comes from the pipeline's factory with the camera's settings,
// HDPicture matches the SD frame's receive time within HDMaxSkew, HD stream
// gaps are traced as such, and removing a camera that wanted HD withdraws
// its demand and stops its decoder.
#include <gtest/gtest.h>

#include "vision/pipeline/camera_fixture.h"
#include "vision/pipeline/hd_feed_testing.h"
#include "vision/pipeline/people_testing.h"
#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/pipeline_testing.h"

namespace tavrel::vision::pipeline {
namespace {

using namespace std::chrono_literals;

class HDCameraTest : public ::testing::Test {
 protected:
  ~HDCameraTest() override {
    if (p) p->Close();
  }

  void Build(bool tracing) {
    Config cfg;
    cfg.detector = std::make_shared<ScriptedDetector>(&clock);
    cfg.clock = &clock;
    cfg.decoders = [this](decode::Config c) -> std::shared_ptr<FrameSource> {
      if (c.pix_fmt == "nv12") return hds.factory()(std::move(c));
      return sd;
    };
    if (tracing) {
      cfg.trace = [this](const Trace& t) {
        std::lock_guard lock(mu);
        traces.push_back(t);
      };
    }
    p = Pipeline::New(std::move(cfg));
    cam = p->AddCamera({.id = "cam1",
                        .codec = "H264",
                        .hwaccel = "vaapi",
                        .hd_demand =
                            [this](bool on) {
                              std::lock_guard lock(mu);
                              demands.push_back(on);
                            },
                        .hd_max_skew = 200ms});
    p->Start({});
  }
  void PushHD(bool key) {
    cam->PushHD("H264", key ? hdtest::Key("H264", 64, 48) : hdtest::Delta("H264", true), ts += 3600, key);
  }

  base::FakeClock clock;
  std::shared_ptr<ScriptedSource> sd = std::make_shared<ScriptedSource>();
  hdtest::FakeHDs hds;
  std::mutex mu;
  std::vector<bool> demands;
  std::vector<Trace> traces;
  uint32_t ts = 0;
  std::unique_ptr<Pipeline> p;
  std::shared_ptr<Camera> cam;
};

TEST_F(HDCameraTest, PacketsPicturesStatsAndRemoval) {
  Build(false);
  PushHD(true);
  PushHD(false);
  EXPECT_EQ(cam->Stats().hd.ignored, 2u);
  cam->HDReleased();
  EXPECT_EQ(HDFeedTesting::Group(cam->hd()).first, 0u);

  PushHD(true);
  cam->hd().SetWanted(true, 0);
  auto d = hds.last();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cfg.hwaccel, "vaapi");
  EXPECT_EQ(d->cfg.clock, &clock);
  CameraStats st = cam->Stats();
  EXPECT_TRUE(st.hd.wanted);
  EXPECT_TRUE(st.hd.decoding);
  EXPECT_EQ(st.hd.width, 64);

  ASSERT_TRUE(d->Deliver(ts, clock.NowMs()));
  decode::Frame sdf;
  sdf.received_ms = clock.NowMs() + 200;
  NV12Ptr pic = cam->HDPicture(sdf);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->w(), 64);
  sdf.received_ms += 1;
  EXPECT_FALSE(cam->HDPicture(sdf));

  p->RemoveCamera("cam1");
  EXPECT_TRUE(d->closed());
  std::lock_guard lock(mu);
  EXPECT_EQ(demands, (std::vector<bool>{true, false}));
}

TEST_F(HDCameraTest, HDStreamGapsAreTracedAsHD) {
  Build(true);
  PushHD(true);
  clock.Advance(1500ms);
  PushHD(false);
  clock.Advance(1000ms);  // exactly 1 s: not a gap
  PushHD(false);
  std::lock_guard lock(mu);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].kind, "stream_gap");
  EXPECT_EQ(traces[0].info->at("hd"), 1);
  EXPECT_EQ(traces[0].info->at("gap_ms"), 1500);
}

// The HD probe of tracing: with faces configured, HD is wanted for 3 s
// every HDProbe, also while the camera is idle and nothing asks for faces.
class HDProbeTest : public CameraTest {
 protected:
  ~HDProbeTest() override {
    if (p) p->Close();  // before the fakes below go
  }
  void BuildProbing(Nanos probe) {
    Config cfg;
    cfg.faces = std::make_shared<SkinAnalyzer>();
    cfg.hd_probe = probe;
    cfg.decoders = [this](decode::Config c) -> std::shared_ptr<FrameSource> {
      if (c.pix_fmt == "nv12") return hds.factory()(std::move(c));
      return src;
    };
    CameraConfig cc;
    cc.hd_demand = [this](bool on) {
      std::lock_guard lock(demand_mu);
      demands.push_back(on);
    };
    Build(std::move(cfg), std::move(cc));
  }
  // Time passes without frames, the stream's clock with it.
  void Pass(std::chrono::milliseconds d) {
    clock.Advance(d);
    ts += uint32_t(d.count() * 90);
  }
  std::vector<bool> Demands() {
    std::lock_guard lock(demand_mu);
    return demands;
  }

  hdtest::FakeHDs hds;
  std::mutex demand_mu;
  std::vector<bool> demands;
};

TEST_F(HDProbeTest, AnIdleCameraWantsHDThreeSecondsEveryProbe) {
  BuildProbing(10s);
  Still(1);  // the first probe starts with the first frame
  EXPECT_EQ(cam->Stats().mode, "idle");
  EXPECT_EQ(Demands(), std::vector<bool>{true});
  Pass(2800ms);
  Still(1);  // 2.9 s into the probe
  EXPECT_EQ(Demands(), std::vector<bool>{true});
  Still(1);  // 3 s: over
  EXPECT_EQ(Demands(), (std::vector<bool>{true, false}));
  Pass(6900ms);
  Still(1);  // exactly 10 s after the probe began: not yet
  EXPECT_EQ(Demands(), (std::vector<bool>{true, false}));
  Still(1);
  EXPECT_EQ(Demands(), (std::vector<bool>{true, false, true}));
}

TEST_F(HDProbeTest, NoProbeWithoutTheSetting) {
  BuildProbing(0s);
  Still(3);
  Pass(20s);
  Still(3);
  EXPECT_TRUE(Demands().empty());
}

}  // namespace
}  // namespace tavrel::vision::pipeline
