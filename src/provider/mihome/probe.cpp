#include "provider/mihome/probe.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include "base/json.h"
#include "provider/mihome/capabilities.h"
#include "provider/mihome/control.h"
#include "provider/mihome/miss/commands.h"

namespace tavrel::provider::mihome {
namespace {

// Cloud properties the probe reads, in order.
constexpr std::pair<const char*, const char*> kCloudProps[] = {{"camera-control", "ptz-camera"},
                                                               {"camera-control", "motion-tracking"},
                                                               {"p2p-stream", "talk-codec"},
                                                               {"p2p-stream", "talk-mode"},
                                                               {"p2p-stream", "audio-codec"}};
constexpr std::chrono::milliseconds kCommandWait{3'000};
// A picture taken this long after a motor step shows where it went.
constexpr int64_t kAfterStepMs = 1'500;
// Noise below this never sets the threshold; a picture that changes more
// than kMaxNoise on its own cannot show a step.
constexpr double kMinThreshold = 4;
constexpr double kMaxNoise = 25;

std::string CodecName(std::string_view description) {
  if (description == "G711A") return "pcma";
  if (description == "OPUS") return "opus";
  if (description == "PCM") return "pcm";
  if (description == "ACC") return "aac";
  return "";
}

json::Json Texts(const std::vector<miss::Reply>& replies) {
  json::Json out = json::Json::array();
  for (const auto& r : replies) out.push_back(r.String());
  return out;
}

std::string ErrorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "unknown error";
}

// The value-list entry a numeric value names, or null.
const SpecValue* Entry(const SpecProperty* p, const json::Json& value) {
  if (!p || !value.is_number()) return nullptr;
  const double whole = std::trunc(value.get<double>());
  for (const auto& v : p->value_list)
    if (double(v.value) == whole) return &v;
  return nullptr;
}

// The motor reply's position: {angle[, elevation][, ret]}, or null.
json::Json Position(const std::vector<uint8_t>& body) {
  std::string text(body.begin(), body.end());
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  try {
    const json::Json doc = json::Parse(text);
    if (!doc.is_object() || !doc.contains("angle") || !doc["angle"].is_number_integer()) return nullptr;
    json::Json out{{"angle", doc["angle"]}};
    for (const char* k : {"elevation", "ret"})
      if (doc.contains(k) && doc[k].is_number_integer()) out[k] = doc[k];
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

class Probe {
 public:
  Probe(std::stop_token stop, const Camera& camera, const ProbeSeams& seams, const ProbeOptions& options)
      : stop_(stop), camera_(camera), seams_(seams), options_(options), clock_(*seams.clock) {}

  ProbeReport Run() {
    std::shared_ptr<const Spec> spec;
    int64_t t = clock_.NowMs();
    try {
      spec = seams_.spec(stop_);
      Add("spec", true, spec->type,
          {{"ptz", PtzEvidence(*spec)}, {"talk", TalkEvidence(*spec)}, {"two_way", TwoWay(*spec)}}, t);
    } catch (const std::exception& e) {
      Add("spec", false, std::string("MIoT spec not available: ") + e.what(), json::Json::object(), t);
    }
    report_.capabilities = seams_.capabilities();
    if (seams_.props && spec) CloudProps(*spec);
    if (!seams_.control) {
      Add("connection", false, "this camera's protocol takes no control commands", json::Json::object(),
          clock_.NowMs());
      return report_;
    }
    if (seams_.control->audio_from_camera) report_.capabilities.audio = true;
    Speaker();
    if (options_.ptz) Motor();
    if (report_.talk_verified || report_.ptz_verified) report_.capabilities.source = "probe";
    return report_;
  }

 private:
  void Add(std::string name, bool ok, std::string detail, json::Json data, int64_t since_ms) {
    report_.steps.push_back({std::move(name), ok, std::move(detail), std::move(data), clock_.NowMs() - since_ms});
  }

  void CloudProps(const Spec& spec) {
    const int64_t t = clock_.NowMs();
    std::vector<PropReader::PropId> ids;
    std::vector<std::pair<std::string, const SpecProperty*>> named;
    for (const auto& [service, property] : kCloudProps) {
      const SpecService* s = spec.Service(service);
      const SpecProperty* p = s ? s->Property(property) : nullptr;
      if (!p || !p->Readable()) continue;
      ids.push_back({s->iid, p->iid});
      named.emplace_back(std::string(service) + "." + property, p);
    }
    if (ids.empty()) return;
    std::vector<PropValue> values;
    try {
      values = seams_.props->Props(camera_.region, camera_.did, ids);
    } catch (const std::exception& e) {
      Add("cloud_props", false, std::string("Mi Home cloud: ") + e.what(), json::Json::object(), t);
      return;
    }
    json::Json data = json::Json::object();
    for (const auto& v : values) {
      for (size_t k = 0; k < ids.size(); ++k) {
        if (ids[k].siid != v.siid || ids[k].piid != v.piid) continue;
        const auto& [name, prop] = named[k];
        if (v.code != 0) {
          data[name] = "error " + std::to_string(v.code);
          continue;
        }
        json::Json value;
        try {
          value = json::Parse(v.value);
        } catch (const std::exception&) {
          continue;
        }
        raw_[name] = value;
        const SpecValue* entry = Entry(prop, value);
        data[name] = entry ? json::Json(value.dump() + " (" + entry->description + ")") : value;
      }
    }
    Add("cloud_props", true, "", data, t);
    spec_ = &spec;
  }

  Talk TalkFrom() const {
    const auto& caps = report_.capabilities;
    Talk talk{caps.talk ? caps.talk->mode : "half", {}};
    if (auto it = raw_.find("p2p-stream.talk-codec"); it != raw_.end() && spec_) {
      const SpecService* s = spec_->Service("p2p-stream");
      if (const SpecValue* entry = Entry(s ? s->Property("talk-codec") : nullptr, it->second))
        if (std::string name = CodecName(entry->description); !name.empty()) talk.codecs.push_back(name);
    }
    const std::string& own = seams_.control->talk_codec;
    if (!own.empty() && std::find(talk.codecs.begin(), talk.codecs.end(), own) == talk.codecs.end())
      talk.codecs.push_back(own);
    if (talk.codecs.empty() && caps.talk) talk.codecs = caps.talk->codecs;
    return talk;
  }

  void Speaker() {
    const int64_t t = clock_.NowMs();
    const miss::ExchangeResult r = seams_.control->probe_speaker(stop_);
    if (r.error) return Add("speaker", false, ErrorText(r.error), json::Json::object(), t);
    if (!r.reply)
      return Add("speaker", false, "no answer to the speaker start", {{"other_replies", Texts(r.others)}}, t);
    const miss::SpeakerVerdict v = miss::SpeakerAccepted(r.reply->body);
    json::Json data{{"reply", r.reply->String()}, {"readable", v.decided}};
    report_.talk_verified = v.accepted || v.decided;
    if (v.accepted) {
      report_.capabilities.talk = TalkFrom();
      data["codec"] = report_.capabilities.talk->codecs;
      data["mode"] = report_.capabilities.talk->mode;
    } else if (v.decided) {
      report_.capabilities.talk.reset();
    }
    Add("speaker", v.accepted, "", data, t);
  }

  struct Moved {
    Comparison cmp;
    bool answered = false;
  };

  // One motor step and the picture after it, compared with `still`; none
  // when the step failed (a step that is not ok was recorded).
  std::optional<Moved> OneStep(const std::string& direction, const Thumb& still) {
    const std::string name = "motor_" + direction;
    const int64_t began = clock_.NowMs();
    const miss::ExchangeResult r = seams_.control->motor(stop_, MotorOperation(direction));
    if (r.error) {
      Add(name, false, ErrorText(r.error), json::Json::object(), began);
      return std::nullopt;
    }
    Thumb after;
    try {
      after = options_.picture(stop_, began + kAfterStepMs);
    } catch (const std::exception& e) {
      Add(name, false, std::string("no picture after the step: ") + e.what(), json::Json::object(), began);
      return std::nullopt;
    }
    const auto cmp = Compare(still, after);
    if (!cmp) {
      Add(name, false, "no picture after the step: pictures of different sizes", json::Json::object(), began);
      return std::nullopt;
    }
    json::Json data{{"compare_to_start", ToJson(*cmp)}, {"other_replies", Texts(r.others)}};
    if (r.reply) {
      data["reply"] = r.reply->String();
      if (json::Json pos = Position(r.reply->body); !pos.is_null()) data["position"] = pos;
    }
    Add(name, true, "", data, began);
    return Moved{*cmp, r.reply.has_value()};
  }

  void Motor() {
    const int64_t t = clock_.NowMs();
    if (!options_.picture)
      return Add("motor", false, "no pictures to compare: motor not tried", json::Json::object(), t);
    Thumb first, still;
    try {
      first = options_.picture(stop_, clock_.NowMs());
    } catch (const std::exception& e) {
      return Add("motor", false, std::string("no picture from the camera: ") + e.what(), json::Json::object(), t);
    }
    try {
      still = options_.picture(stop_, first.at_ms);
    } catch (const std::exception& e) {
      return Add("motor", false, std::string("no second picture: ") + e.what(), json::Json::object(), t);
    }
    const auto noise = Compare(first, still);
    if (!noise) return Add("motor", false, "no second picture: pictures of different sizes", json::Json::object(), t);
    const double threshold = std::max(kMinThreshold, 3 * noise->diff);
    Add("still", true, "two pictures without moving", {{"noise", ToJson(*noise)}, {"threshold", threshold}}, t);
    if (noise->diff > kMaxNoise)
      return Add("motor", false, "the picture changes too much on its own to see a step: motor not tried",
                 json::Json::object(), t);

    bool answered = false;
    for (const auto& [there, back] : {std::pair{"left", "right"}, std::pair{"right", "left"}}) {
      const auto moved = OneStep(there, still);
      if (!moved) return;
      answered |= moved->answered;
      if (moved->cmp.diff <= threshold) continue;
      const auto returned_step = OneStep(back, still);
      const bool size_two = std::abs(moved->cmp.dx) + std::abs(moved->cmp.dy) >= 2;
      const bool returned = returned_step && (returned_step->cmp.diff <= threshold ||
                                              (returned_step->cmp.dx == 0 && returned_step->cmp.dy == 0 && size_two));
      Add("motor", true, "the picture moved with the step",
          {{"returned", returned},
           {"moved", ToJson(moved->cmp)},
           {"back", returned_step ? ToJson(returned_step->cmp) : json::Json(nullptr)}},
          t);
      report_.ptz_verified = true;
      Ptz ptz = report_.capabilities.ptz.value_or(Ptz{});
      if (!report_.capabilities.ptz) ptz.tilt = true;
      ptz.pan = true;
      report_.capabilities.ptz = ptz;
      return;
    }
    if (answered)
      return Add("motor", false, "the camera answered the motor command but the picture did not move",
                 json::Json::object(), t);
    Add("motor", true, "no motor: the picture did not move either way and the camera did not answer",
        json::Json::object(), t);
    report_.ptz_verified = true;
    report_.capabilities.ptz.reset();
  }

  std::stop_token stop_;
  const Camera& camera_;
  const ProbeSeams& seams_;
  const ProbeOptions& options_;
  base::Clock& clock_;
  ProbeReport report_;
  std::map<std::string, json::Json> raw_;  // answered cloud properties by name
  const Spec* spec_ = nullptr;
};

}  // namespace

ProbeReport RunProbe(std::stop_token stop, const Camera& camera, const ProbeSeams& seams, const ProbeOptions& options) {
  return Probe(stop, camera, seams, options).Run();
}

}  // namespace tavrel::provider::mihome
