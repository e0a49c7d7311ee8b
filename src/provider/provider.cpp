#include "provider/provider.h"

namespace tavrel::provider {

json::Json ToJson(const Camera& c) {
  json::Json j = {{"did", c.did}, {"name", c.name}, {"model", c.model}, {"mac", c.mac},
                  {"ip", c.ip},   {"online", c.online}, {"region", c.region}};
  if (!c.firmware.empty()) j["firmware"] = c.firmware;
  return j;
}

json::Json ToJson(const Capabilities& c) {
  json::Json j;
  j["talk"] = c.talk ? json::Json{{"mode", c.talk->mode}, {"codecs", c.talk->codecs}} : json::Json();
  j["audio"] = c.audio;
  j["ptz"] = c.ptz ? json::Json{{"pan", c.ptz->pan},         {"tilt", c.ptz->tilt}, {"zoom", c.ptz->zoom},
                                {"presets", c.ptz->presets}, {"home", c.ptz->home}, {"continuous", c.ptz->continuous}}
                   : json::Json();
  if (c.stream) {
    json::Json levels = json::Json::array();
    for (const auto& r : c.stream->levels) levels.push_back(streamprobe::ToJson(r));
    j["stream"] = {{"levels", levels}, {"hd", c.stream->hd}, {"sd", c.stream->sd}, {"source", c.stream->source},
                   {"probed_at", c.stream->probed_at}};
  }
  j["source"] = c.source;
  return j;
}

json::Json ToJson(const ProbeReport& r) {
  json::Json steps = json::Json::array();
  for (const auto& s : r.steps) {
    json::Json step = {{"name", s.name}, {"ok", s.ok}};
    if (!s.detail.empty()) step["detail"] = s.detail;
    if (!s.data.empty()) step["data"] = s.data;
    step["took_ms"] = s.took_ms;
    steps.push_back(step);
  }
  return {{"capabilities", ToJson(r.capabilities)}, {"talk_verified", r.talk_verified}, {"ptz_verified", r.ptz_verified},
          {"steps", steps}};
}

}  // namespace tavrel::provider
