#include "live/relay_message.h"

namespace tavrel::live {
namespace {

std::string Text(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? std::string() : json::AsString(*it, key);
}

void Put(json::Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

}  // namespace

RelayRecord ParseRelayRecord(std::string_view text) {
  json::Json doc = json::Parse(text);
  if (!doc.is_object()) throw json::DecodeError("json: relay message is not an object");
  RelayRecord r;
  r.type = Text(doc, "type");
  r.session = Text(doc, "session");
  r.camera = Text(doc, "camera");
  r.quality = Text(doc, "quality");
  r.sdp = Text(doc, "sdp");
  r.sig = Text(doc, "sig");
  r.code = Text(doc, "code");
  r.message = Text(doc, "message");
  if (auto it = doc.find("restart"); it != doc.end() && !it->is_null()) r.restart = json::AsBool(*it, "restart");
  if (auto it = doc.find("tracks"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) throw json::DecodeError("json: field \"tracks\" is not a list");
    for (const auto& t : *it) {
      if (!t.is_object()) throw json::DecodeError("json: a track is not an object");
      r.tracks.push_back({Text(t, "mid"), Text(t, "did"), Text(t, "quality"), Text(t, "audio_mid")});
    }
  }
  if (auto it = doc.find("slots"); it != doc.end()) r.slots = *it;
  if (auto it = doc.find("viewer"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw json::DecodeError("json: field \"viewer\" is not an object");
    r.viewer = RelayViewer{Text(*it, "device_id"), Text(*it, "name"), Text(*it, "account_id")};
  }
  r.account_id = Text(doc, "account_id");
  r.viewer_sig = Text(doc, "viewer_sig");
  r.share_id = Text(doc, "share_id");
  r.blob = Text(doc, "blob");
  r.msg = Text(doc, "msg");
  r.device_id = Text(doc, "device_id");
  r.id = Text(doc, "id");
  r.method = Text(doc, "method");
  if (auto it = doc.find("params"); it != doc.end()) r.params = *it;
  return r;
}

std::string DumpRelayRecord(const RelayRecord& r) {
  json::Json j = {{"type", r.type}};
  Put(j, "session", r.session);
  Put(j, "camera", r.camera);
  Put(j, "quality", r.quality);
  Put(j, "sdp", r.sdp);
  Put(j, "sig", r.sig);
  Put(j, "code", r.code);
  Put(j, "message", r.message);
  if (r.restart) j["restart"] = true;
  if (!r.tracks.empty()) {
    json::Json tracks = json::Json::array();
    for (const auto& t : r.tracks) {
      json::Json tj = {{"mid", t.mid}, {"did", t.did}};
      Put(tj, "quality", t.quality);
      Put(tj, "audio_mid", t.audio_mid);
      tracks.push_back(std::move(tj));
    }
    j["tracks"] = std::move(tracks);
  }
  if (!r.slots.is_null() && !r.slots.empty()) j["slots"] = r.slots;
  if (r.viewer) {
    j["viewer"] = {{"device_id", r.viewer->device_id}, {"name", r.viewer->name}, {"account_id", r.viewer->account_id}};
  }
  Put(j, "account_id", r.account_id);
  Put(j, "viewer_sig", r.viewer_sig);
  Put(j, "share_id", r.share_id);
  Put(j, "blob", r.blob);
  Put(j, "msg", r.msg);
  Put(j, "device_id", r.device_id);
  Put(j, "id", r.id);
  Put(j, "method", r.method);
  if (!r.params.is_null()) j["params"] = r.params;
  return json::Dump(j);
}

}  // namespace tavrel::live
