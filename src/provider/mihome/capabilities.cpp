#include "provider/mihome/capabilities.h"

#include <algorithm>
#include <map>

namespace tavrel::provider::mihome {
namespace {

struct Row {
  const char* mode;
  const char* codec;
  bool ptz;
};

const std::map<std::string, Row, std::less<>> kModels = {
    {"mxiang.camera.moc006", {"full", "opus", true}},
    {"chuangmi.camera.ipc009", {"half", "pcma", true}},
    {"isa.camera.hlc7", {"half", "pcma", false}},
};

constexpr std::string_view kTwoLevelModels[] = {
    "isa.camera.isc5",         "loock.cateye.v01", "lumi.camera.gwagl01", "chuangmi.camera.ipc019e",
    "chuangmi.camera.xiaobai", "isa.camera.df3",   "isa.camera.isc5c1"};

provider::Ptz PanTilt() {
  provider::Ptz p;
  p.pan = p.tilt = true;
  return p;
}

}  // namespace

std::string DefaultTalkCodec(const std::string& model) {
  if (model == "isa.camera.df3" || model == "isa.camera.hlc6" || model == "isa.camera.isc5c1") return "pcm";
  if (model == "chuangmi.camera.72ac1") return "opus";
  return "pcma";
}

std::vector<std::string> PtzEvidence(const Spec& spec) {
  std::vector<std::string> out;
  if (const SpecService* cc = spec.Service("camera-control")) {
    for (const char* p : {"ptz-camera", "motion-tracking"})
      if (cc->Property(p)) out.push_back(std::string("camera-control.") + p);
    if (cc->Action("ptz-calibrate")) out.push_back("camera-control.ptz-calibrate");
  }
  for (const char* s : {"motor-control", "ptz", "camera-ptz", "cruise"})
    if (spec.Service(s)) out.push_back(s);
  return out;
}

std::vector<std::string> TalkEvidence(const Spec& spec) {
  std::vector<std::string> out;
  if (spec.Service("speaker")) out.push_back("speaker");
  if (const SpecService* p2p = spec.Service("p2p-stream"))
    for (const char* p : {"talk-codec", "talk-mode"})
      if (p2p->Property(p)) out.push_back(std::string("p2p-stream.") + p);
  return out;
}

bool TwoWay(const Spec& spec) {
  const SpecService* p2p = spec.Service("p2p-stream");
  const SpecProperty* mode = p2p ? p2p->Property("talk-mode") : nullptr;
  if (!mode) return false;
  return std::any_of(mode->value_list.begin(), mode->value_list.end(),
                     [](const SpecValue& v) { return v.description == "Two Way"; });
}

provider::Capabilities CapabilitiesOf(const std::string& model, const Spec* spec) {
  provider::Capabilities caps;
  caps.audio = true;
  if (auto it = kModels.find(model); it != kModels.end()) {
    caps.talk = provider::Talk{it->second.mode, {it->second.codec}};
    if (it->second.ptz) caps.ptz = PanTilt();
    caps.source = "model";
    return caps;
  }
  caps.talk = provider::Talk{"half", {DefaultTalkCodec(model)}};
  caps.source = "default";
  if (spec) {
    caps.source = "spec";
    if (!PtzEvidence(*spec).empty()) caps.ptz = PanTilt();
    if (TwoWay(*spec)) caps.talk->mode = "full";
  }
  return caps;
}

std::vector<streamprobe::Level> StreamLevelsOf(const std::string& model) {
  if (std::find(std::begin(kTwoLevelModels), std::end(kTwoLevelModels), model) != std::end(kTwoLevelModels))
    return {{"hd", false}, {"sd", false}};
  return {{"3", false}, {"2", false}, {"1", false}, {"4", false}, {"5", false}, {"0", true}};
}

}  // namespace tavrel::provider::mihome
