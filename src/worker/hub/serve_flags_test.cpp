#include "worker/hub/serve_flags.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"

namespace tavrel::worker {
namespace {

Config Parse(std::vector<std::string> args) {
  base::FlagSet f("serve");
  ServeFlags s;
  s.Define(f);
  if (f.Parse(args) != base::FlagSet::Result::kOk) throw std::runtime_error(f.error());
  return s.ToConfig();
}

std::string Refusal(std::vector<std::string> args) {
  try {
    Parse(std::move(args));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ServeFlags, AnalysisSize) {
  const std::tuple<int, int> cases[] = {{160, 90}, {161, 90}, {176, 98}, {640, 360}, {1000, 562}, {3840, 2160}};
  for (auto [width, height] : cases) {
    Config c = Parse({"-analysis-width", std::to_string(width)});
    EXPECT_EQ(c.analysis_width, width);
    EXPECT_EQ(c.analysis_height, height) << width;
  }
  for (const char* bad : {"159", "3841", "-640"}) {
    EXPECT_EQ(Refusal({"-analysis-width", bad}), "-analysis-width must be 160 to 3840");
  }
}

TEST(ServeFlags, WarmHoldStunPortMapAndZone) {
  EXPECT_EQ(Parse({}).hd_warm_hold, std::chrono::minutes(2));
  EXPECT_EQ(Parse({"-hd-warm", "30s"}).hd_warm_hold, std::chrono::seconds(30));
  // Off is negative: zero would mean the worker's default.
  EXPECT_LT(Parse({"-hd-warm", "0"}).hd_warm_hold.count(), 0);
  EXPECT_TRUE(Parse({}).rtc.ice_servers.empty());
  EXPECT_EQ(Parse({"-stun", "stun:a:3478, turn:b"}).rtc.ice_servers,
            (std::vector<std::string>{"stun:a:3478", " turn:b"}));
  EXPECT_TRUE(Parse({}).port_mapping);
  EXPECT_FALSE(Parse({"-no-portmap"}).port_mapping);
  EXPECT_EQ(Parse({}).time_zone, "");
  EXPECT_EQ(Parse({"-tz", "Europe/Berlin"}).time_zone, "Europe/Berlin");
  EXPECT_EQ(Refusal({"-tz", "Europe/Atlantis"}).rfind("-tz: ", 0), 0u);
  EXPECT_EQ(Parse({}).ntp_server, "pool.ntp.org");
  EXPECT_EQ(Parse({"-ntp", ""}).ntp_server, "");
  EXPECT_TRUE(Parse({"-record=false"}).disable_recording);
}

TEST(ServeFlags, AnalysisSettings) {
  testkit::ScopedEnv env;
  env.Set("TAVREL_MODELS", "/srv/models");
  Config d = Parse({});
  EXPECT_FALSE(d.vision.disabled);
  EXPECT_EQ(d.vision.models_dir, "/srv/models");
  EXPECT_EQ(d.vision.provider, "auto");
  EXPECT_EQ(d.vision.detector, "yolox_s");
  EXPECT_EQ(d.stats_every, std::chrono::minutes(5));
  Config c = Parse({"-analysis=false", "-models", "/m", "-provider", "cpu", "-detector", "yolox_tiny", "-stats-every",
                    "30s"});
  EXPECT_TRUE(c.vision.disabled);
  EXPECT_EQ(c.vision.models_dir, "/m");
  EXPECT_EQ(c.vision.provider, "cpu");
  EXPECT_EQ(c.vision.detector, "yolox_tiny");
  EXPECT_EQ(c.stats_every, std::chrono::seconds(30));
}

TEST(ServeFlags, StreamProbeFollowsTheEnvironmentOnlyForOff) {
  const std::pair<const char*, bool> cases[] = {{"off", false}, {"OFF", true}, {"no", true}, {"", true}};
  for (auto [value, probe] : cases) {
    testkit::ScopedEnv env;
    env.Set("TAVREL_STREAM_PROBE", value);
    EXPECT_EQ(Parse({}).stream_probe, probe) << value;
    EXPECT_TRUE(Parse({"-stream-probe"}).stream_probe) << value;
  }
  testkit::ScopedEnv env;
  env.Set("TAVREL_CLOUD_URL", "https://cloud.example");
  EXPECT_EQ(Parse({}).cloud_url, "https://cloud.example");
  EXPECT_EQ(Parse({"-cloud-url", "https://other.example"}).cloud_url, "https://other.example");
}

}  // namespace
}  // namespace tavrel::worker
