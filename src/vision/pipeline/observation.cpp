#include "vision/pipeline/observation.h"

#include "base/json.h"
#include "vision/pipeline/json_number.h"

namespace tavrel::vision::pipeline {
namespace {

using J = json::OrderedJson;

void PutBox(J& j, const Box& b) {
  j["x0"] = Number32(b.x0);
  j["y0"] = Number32(b.y0);
  j["x1"] = Number32(b.x1);
  j["y1"] = Number32(b.y1);
}

J IdentityJson(const Identity& id) {
  J j;
  j["kind"] = id.kind;
  if (!id.person_id.empty()) j["person_id"] = id.person_id;
  if (!id.groups.empty()) j["groups"] = id.groups;
  j["confidence"] = Number32(id.confidence);
  j["masked"] = id.masked;
  if (!id.by.empty()) j["by"] = id.by;
  if (id.face != 0) j["face"] = Number32(id.face);
  j["faces"] = id.faces;
  if (!id.from.empty()) j["from_did"] = id.from;
  return j;
}

J LockJson(const LockInfo& l) {
  J j = J::object();
  if (!l.id.empty()) j["id"] = l.id;
  if (!l.event.empty()) j["event"] = l.event;
  if (!l.state.empty()) j["state"] = l.state;
  if (l.shift != 0) j["shift"] = Number32(l.shift);
  if (l.meters != 0) j["meters"] = Number32(l.meters);
  return j;
}

size_t Bytes(const RGBPtr& p) { return p ? p->pix().size() : 0; }

}  // namespace

size_t Observation::PictureBytes() const {
  size_t hd = frame_hd ? size_t(frame_hd->w()) * size_t(frame_hd->h()) * 3 / 2 : 0;
  return Bytes(frame) + hd + Bytes(face_crop);
}

json::OrderedJson ToJson(const Observation& o) {
  J j;
  j["kind"] = o.kind;
  j["did"] = o.camera;
  j["ts_ms"] = o.ts_ms;
  if (o.track_id != 0) j["track_id"] = o.track_id;
  if (!o.cls.empty()) j["class"] = o.cls;
  if (!o.label.empty()) j["label"] = o.label;
  if (o.box) {
    J b;
    PutBox(b, *o.box);
    j["box"] = std::move(b);
  }
  if (o.score != 0) j["score"] = Number32(o.score);
  if (o.duration_s != 0) j["duration_s"] = Number(o.duration_s);
  if (o.track_start_ms != 0) j["track_start_ms"] = o.track_start_ms;
  if (o.identity) j["identity"] = IdentityJson(*o.identity);
  if (!o.region.empty()) j["region"] = o.region;
  if (o.occupied) j["occupied"] = *o.occupied;
  if (o.occupancy != 0) j["occupancy"] = Number32(o.occupancy);
  if (!o.mode.empty()) j["mode"] = o.mode;
  if (!o.path.empty()) {
    J path = J::array();
    for (const PathPoint& p : o.path) {
      J pj;
      pj["t"] = p.ts_ms;
      pj["x"] = Number32(p.x);
      pj["y"] = Number32(p.y);
      PutBox(pj, p.box);
      path.push_back(std::move(pj));
    }
    j["path"] = std::move(path);
  }
  if (o.quality != 0) j["quality"] = Number32(o.quality);
  if (o.lock) j["lock"] = LockJson(*o.lock);
  if (!o.person_id.empty()) j["person_id"] = o.person_id;
  return j;
}

std::string MarshalJSON(const Observation& o) { return json::Dump(ToJson(o)); }

}  // namespace tavrel::vision::pipeline
