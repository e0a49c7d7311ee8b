#include "worker/cameras/saved_probe.h"

namespace tavrel::worker {
namespace {

provider::Talk TalkOf(const json::Json& j) {
  json::ObjectReader r(j);
  provider::Talk t;
  t.mode = r.Required<std::string>("mode");
  if (auto codecs = r.Raw("codecs")) t.codecs = json::Convert<std::vector<std::string>>(*codecs, "codecs");
  r.Finish();
  return t;
}

provider::Ptz PtzOf(const json::Json& j) {
  json::ObjectReader r(j);
  provider::Ptz p;
  p.pan = r.Optional<bool>("pan").value_or(false);
  p.tilt = r.Optional<bool>("tilt").value_or(false);
  p.zoom = r.Optional<bool>("zoom").value_or(false);
  p.presets = static_cast<int>(r.Optional<int64_t>("presets").value_or(0));
  p.home = r.Optional<bool>("home").value_or(false);
  p.continuous = r.Optional<bool>("continuous").value_or(false);
  r.Finish();
  return p;
}

}  // namespace

std::optional<SavedProbe> ParseSavedProbe(std::string_view text) {
  if (text.empty()) return std::nullopt;
  try {
    json::ObjectReader r(json::Parse(text));
    SavedProbe p;
    p.at = r.Optional<int64_t>("at").value_or(0);
    p.talk_verified = r.Optional<bool>("talk_verified").value_or(false);
    if (auto t = r.Raw("talk")) p.talk = TalkOf(*t);
    p.ptz_verified = r.Optional<bool>("ptz_verified").value_or(false);
    if (auto z = r.Raw("ptz")) p.ptz = PtzOf(*z);
    r.Finish();
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json::Json SavedProbeJson(const SavedProbe& p) {
  provider::Capabilities c;
  c.talk = p.talk;
  c.ptz = p.ptz;
  const json::Json caps = provider::ToJson(c);
  return {{"at", p.at},
          {"talk_verified", p.talk_verified},
          {"talk", caps["talk"]},
          {"ptz_verified", p.ptz_verified},
          {"ptz", caps["ptz"]}};
}

SavedProbe MergeProbe(std::optional<SavedProbe> saved, const provider::ProbeReport& report, int64_t now_s) {
  SavedProbe p = saved.value_or(SavedProbe{});
  if (report.talk_verified) {
    p.talk_verified = true;
    p.talk = report.capabilities.talk;
  }
  if (report.ptz_verified) {
    p.ptz_verified = true;
    p.ptz = report.capabilities.ptz;
  }
  p.at = now_s;
  return p;
}

provider::Capabilities ApplyProbe(provider::Capabilities caps, const std::optional<SavedProbe>& saved) {
  if (!saved) return caps;
  if (saved->talk_verified) caps.talk = saved->talk;
  if (saved->ptz_verified) caps.ptz = saved->ptz;
  if (saved->talk_verified || saved->ptz_verified) caps.source = "probe";
  return caps;
}

}  // namespace tavrel::worker
