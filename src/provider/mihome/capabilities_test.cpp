#include "provider/mihome/capabilities.h"
#include "provider/mihome/control.h"

#include <gtest/gtest.h>

#include "testkit/error_text.h"

namespace tavrel::provider::mihome {
namespace {

Spec SpecWith(std::vector<SpecService> services) { return Spec{"m", "t", 0, std::move(services)}; }

SpecService Service(const std::string& name, std::vector<SpecProperty> props = {}) {
  return SpecService{1, "urn:miot-spec-v2:service:" + name + ":0000:1", std::move(props), {}};
}

TEST(Capabilities, TableSpecAndDefaults) {
  const SpecProperty two_way{1, "urn:miot-spec-v2:property:talk-mode:1", "uint8", {"read"}, {{1, "Two Way"}}};
  const Spec full = SpecWith({Service("p2p-stream", {two_way})});
  const Spec cruise = SpecWith({Service("cruise")});
  struct Case {
    std::string model;
    const Spec* spec;
    std::string source, mode, codec;
    bool ptz;
  } cases[] = {
      {"chuangmi.camera.ipc009", &full, "model", "half", "pcma", true},  // the model table wins over the MIoT description
      {"mxiang.camera.moc006", nullptr, "model", "full", "opus", true},
      {"isa.camera.hlc7", &cruise, "model", "half", "pcma", false},
      {"other.camera.a", nullptr, "default", "half", "pcma", false},
      {"isa.camera.df3", nullptr, "default", "half", "pcm", false},
      {"chuangmi.camera.72ac1", nullptr, "default", "half", "opus", false},
      {"other.camera.a", &full, "spec", "full", "pcma", false},
      {"other.camera.a", &cruise, "spec", "half", "pcma", true},
  };
  for (const auto& k : cases) {
    const auto caps = CapabilitiesOf(k.model, k.spec);
    EXPECT_EQ(caps.source, k.source) << k.model;
    ASSERT_TRUE(caps.talk) << k.model;
    EXPECT_EQ(caps.talk->mode, k.mode) << k.model;
    EXPECT_EQ(caps.talk->codecs, std::vector<std::string>{k.codec}) << k.model;
    EXPECT_TRUE(caps.audio);
    EXPECT_EQ(caps.ptz.has_value(), k.ptz) << k.model;
    if (k.ptz) {
      EXPECT_TRUE(caps.ptz->pan && caps.ptz->tilt && !caps.ptz->zoom);
    }
  }
  // Changing a returned record leaves the table as it was.
  auto copy = CapabilitiesOf("chuangmi.camera.ipc009", nullptr);
  copy.talk->codecs.push_back("opus");
  copy.ptz->zoom = true;
  const auto again = CapabilitiesOf("chuangmi.camera.ipc009", nullptr);
  EXPECT_EQ(again.talk->codecs.size(), 1u);
  EXPECT_FALSE(again.ptz->zoom);
}

TEST(Capabilities, Evidence) {
  SpecService cc = Service("camera-control", {{1, "urn:a:property:motion-tracking:1", "", {}, {}}});
  cc.actions.push_back({1, "urn:a:action:ptz-calibrate:1"});
  const Spec spec = SpecWith({cc, Service("speaker"), Service("ptz"),
                              Service("p2p-stream", {{2, "urn:a:property:talk-codec:1", "", {}, {}}})});
  EXPECT_EQ(PtzEvidence(spec),
            (std::vector<std::string>{"camera-control.motion-tracking", "camera-control.ptz-calibrate", "ptz"}));
  EXPECT_EQ(TalkEvidence(spec), (std::vector<std::string>{"speaker", "p2p-stream.talk-codec"}));
  EXPECT_FALSE(TwoWay(spec));
  EXPECT_EQ(SpecName("urn:miot-spec-v2:service:camera-control:0000:1"), "camera-control");
  EXPECT_EQ(SpecName("short:type"), "short:type");
}

TEST(Capabilities, StreamLevels) {
  auto names = [](const std::vector<streamprobe::Level>& levels) {
    std::string out;
    for (const auto& l : levels) out += l.quality + (l.adaptive ? "*" : "") + " ";
    return out;
  };
  EXPECT_EQ(names(StreamLevelsOf("chuangmi.camera.ipc009")), "3 2 1 4 5 0* ");
  EXPECT_EQ(names(StreamLevelsOf("isa.camera.df3")), "hd sd ");
}

TEST(Control, OnlyMissConnectionsTakeCommands) {
  const Sentinel* s = nullptr;
  testkit::ErrorText([] { MotorStep({}, nullptr, "up"); }, &s);
  EXPECT_EQ(s, &kErrNoControl);
  testkit::ErrorText([] { OpenCameraSpeaker({}, nullptr, "pcma"); }, &s);
  EXPECT_EQ(s, &kErrNoControl);
  EXPECT_EQ(testkit::ErrorText([] { MotorStep({}, nullptr, "forward"); }), "mihome: direction forward");
  EXPECT_EQ(MotorOperation("down"), 4);
}

}  // namespace
}  // namespace tavrel::provider::mihome
