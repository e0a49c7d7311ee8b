// The probe's steps over fake seams on a fake clock: thresholds from the
// noise, moves judged by pictures, the speaker's answers and the cloud's
// property values.
#include "provider/mihome/probe.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/json.h"

namespace tavrel::provider::mihome {
namespace {

Thumb Texture(int dx = 0, int dy = 0, int brighter = 0, int noise = 0) {
  Thumb t{60, 60, std::vector<uint8_t>(3600), 0};
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) {
      const int sx = x + dx, sy = y + dy;
      int v = (sx * 37 + sy * 91 + (sx * sy) % 13 * 17) % 200 + 20 + brighter;
      if (noise && (x + y) % 2) v += noise;
      t.pix[y * 60 + x] = uint8_t(std::clamp(v, 0, 255));
    }
  return t;
}

miss::ExchangeResult Answer(std::string body) {
  miss::ExchangeResult r;
  r.reply = miss::Reply{275, std::vector<uint8_t>(body.begin(), body.end()), 0};
  return r;
}

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    seams_.clock = &clock_;
    seams_.spec = [](std::stop_token) -> std::shared_ptr<const Spec> { throw Error("offline"); };
    seams_.capabilities = [] {
      Capabilities c;
      c.talk = Talk{"half", {"pcma"}};
      c.audio = false;
      c.source = "default";
      return c;
    };
    ProbeSeams::Control control;
    control.probe_speaker = [this](std::stop_token) { return speaker_; };
    control.motor = [this](std::stop_token, int op) {
      ops_.push_back(op);
      return motor_;
    };
    control.talk_codec = "opus";
    seams_.control = control;
    options_.ptz = true;
    options_.picture = [this](std::stop_token, int64_t) {
      if (pictures_.empty()) throw Error("no more pictures");
      Thumb t = pictures_.front();
      pictures_.pop_front();
      return t;
    };
  }
  ProbeReport Run() { return RunProbe({}, camera_, seams_, options_); }
  static const ProbeStep* Find(const ProbeReport& r, const std::string& name) {
    for (const auto& s : r.steps)
      if (s.name == name) return &s;
    return nullptr;
  }
  static std::string Names(const ProbeReport& r) {
    std::string out;
    for (const auto& s : r.steps) out += s.name + (s.ok ? "+ " : "- ");
    return out;
  }

  base::FakeClock clock_;
  Camera camera_{.did = "1", .name = "n", .model = "m", .mac = "", .ip = "", .region = "cn", .firmware = ""};
  ProbeSeams seams_;
  ProbeOptions options_;
  miss::ExchangeResult speaker_ = Answer("0");
  miss::ExchangeResult motor_;
  std::deque<Thumb> pictures_;
  std::vector<int> ops_;
};

TEST_F(ProbeTest, WithoutControlTheProbeEndsAtTheConnection) {
  seams_.control.reset();
  const auto r = Run();
  EXPECT_EQ(Names(r), "spec- connection- ");
  EXPECT_EQ(r.steps[0].detail, "MIoT spec not available: offline");
  EXPECT_EQ(r.capabilities.source, "default");
}

TEST_F(ProbeTest, NoiseSetsTheThreshold) {
  struct Case {
    int noise;         // every other pixel brighter by this: a mean difference of half
    double threshold;  // 0: not checked (clamped pixels, a diff above 25)
    bool tried;
  } cases[] = {{2, 4, true}, {4, 6, true}, {5, 7.5, true}, {60, 0, false}};
  for (const auto& k : cases) {
    pictures_ = {Texture(), Texture(0, 0, 0, k.noise), Texture(0, 0, 0, k.noise), Texture(0, 0, 0, k.noise)};
    ops_.clear();
    const auto r = Run();
    const ProbeStep* still = Find(r, "still");
    ASSERT_NE(still, nullptr);
    if (k.threshold > 0) {
      EXPECT_EQ(still->data["threshold"].get<double>(), k.threshold) << k.noise;
    }
    EXPECT_EQ(!ops_.empty(), k.tried) << k.noise;
    if (!k.tried) {
      EXPECT_EQ(r.steps.back().detail, "the picture changes too much on its own to see a step: motor not tried");
    }
  }
}

TEST_F(ProbeTest, AMoveThatComesBack) {
  motor_ = Answer(std::string("{\"ret\":0,\"angle\":12,\"elevation\":3}") + '\0');
  pictures_ = {Texture(), Texture(), Texture(0, 0, 60), Texture()};
  const auto r = Run();
  EXPECT_EQ(Names(r), "spec- speaker+ still+ motor_left+ motor_right+ motor+ ");
  EXPECT_EQ(ops_, (std::vector<int>{1, 2}));
  EXPECT_TRUE(Find(r, "motor")->data["returned"].get<bool>());
  EXPECT_EQ(Find(r, "motor_left")->data["position"], json::Json::parse(R"({"angle":12,"elevation":3,"ret":0})"));
  EXPECT_TRUE(r.ptz_verified);
  ASSERT_TRUE(r.capabilities.ptz);
  EXPECT_TRUE(r.capabilities.ptz->pan && r.capabilities.ptz->tilt);
  EXPECT_EQ(r.capabilities.source, "probe");
}

TEST_F(ProbeTest, AShiftedPictureThatComesBackUnshiftedCountsAsReturned) {
  pictures_ = {Texture(), Texture(), Texture(1, 1), Texture(0, 0, 20)};
  const auto r = Run();
  const ProbeStep* motor = Find(r, "motor");
  ASSERT_NE(motor, nullptr) << Names(r);
  EXPECT_EQ(motor->data["moved"]["dx"].get<int>() != 0, true);
  EXPECT_EQ(motor->data["back"]["dx"], 0);
  EXPECT_TRUE(motor->data["returned"].get<bool>());
}

TEST_F(ProbeTest, NoMoveEitherWay) {
  pictures_ = {Texture(), Texture(), Texture(), Texture()};
  auto r = Run();
  EXPECT_EQ(Names(r), "spec- speaker+ still+ motor_left+ motor_right+ motor+ ");
  EXPECT_TRUE(r.ptz_verified);
  EXPECT_FALSE(r.capabilities.ptz);

  motor_ = Answer("{\"ret\":0}");
  pictures_ = {Texture(), Texture(), Texture(), Texture()};
  r = Run();
  EXPECT_FALSE(Find(r, "motor")->ok);
  EXPECT_EQ(Find(r, "motor")->detail, "the camera answered the motor command but the picture did not move");
  EXPECT_FALSE(r.ptz_verified);
}

TEST_F(ProbeTest, SpeakerAnswers) {
  options_.ptz = false;
  struct Case {
    std::optional<std::string> body;
    bool ok, verified, talk;
  } cases[] = {{"0", true, true, true},
               {"-1", false, true, false},
               {"", true, true, true},
               {"what", false, false, true},
               {std::nullopt, false, false, true}};
  for (const auto& k : cases) {
    speaker_ = k.body ? Answer(*k.body) : miss::ExchangeResult{};
    const auto r = Run();
    const ProbeStep* s = Find(r, "speaker");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ok, k.ok) << k.body.value_or("none");
    EXPECT_EQ(r.talk_verified, k.verified) << k.body.value_or("none");
    EXPECT_EQ(r.capabilities.talk.has_value(), k.talk) << k.body.value_or("none");
    if (!k.body) {
      EXPECT_EQ(s->detail, "no answer to the speaker start");
    }
  }
}

class FakeProps : public PropReader {
 public:
  std::vector<PropValue> Props(const std::string&, const std::string&, const std::vector<PropId>& ids) override {
    asked = ids;
    return {{3, 1, "1", 0}, {3, 2, "null", -704}};
  }
  std::vector<PropId> asked;
};

TEST_F(ProbeTest, CloudPropertiesNameTheTalkCodec) {
  options_.ptz = false;
  auto spec = std::make_shared<Spec>(ParseSpec(R"({"type":"urn:t","services":[{"iid":3,
    "type":"urn:miot-spec-v2:service:p2p-stream:1","properties":[
      {"iid":1,"type":"urn:miot-spec-v2:property:talk-codec:1","access":["read"],
       "value-list":[{"value":1,"description":"G711A"}]},
      {"iid":2,"type":"urn:miot-spec-v2:property:talk-mode:1","access":["read"]},
      {"iid":3,"type":"urn:miot-spec-v2:property:audio-codec:1","access":["write"]}]}]})"));
  seams_.spec = [&](std::stop_token) -> std::shared_ptr<const Spec> { return spec; };
  FakeProps props;
  seams_.props = &props;
  const auto r = Run();
  EXPECT_EQ(Find(r, "spec")->detail, "urn:t");
  EXPECT_EQ(props.asked.size(), 2u);  // audio-codec is not readable
  const ProbeStep* cloud = Find(r, "cloud_props");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->data["p2p-stream.talk-codec"], "1 (G711A)");
  EXPECT_EQ(cloud->data["p2p-stream.talk-mode"], "error -704");
  EXPECT_EQ(r.capabilities.talk->codecs, (std::vector<std::string>{"pcma", "opus"}));
}

}  // namespace
}  // namespace tavrel::provider::mihome
