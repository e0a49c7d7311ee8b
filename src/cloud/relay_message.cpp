#include "cloud/relay_message.h"

#include <utility>

namespace tavrel::cloud {
namespace {

std::string Text(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? std::string() : json::AsString(*it, key);
}

void Put(json::Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

// The record's plain text fields: read when present, written when not empty.
constexpr std::pair<const char*, std::string RelayRecord::*> kTextFields[] = {
    {"session", &RelayRecord::session},       {"camera", &RelayRecord::camera},
    {"quality", &RelayRecord::quality},       {"sdp", &RelayRecord::sdp},
    {"sig", &RelayRecord::sig},               {"code", &RelayRecord::code},
    {"message", &RelayRecord::message},       {"account_id", &RelayRecord::account_id},
    {"viewer_sig", &RelayRecord::viewer_sig}, {"share_id", &RelayRecord::share_id},
    {"blob", &RelayRecord::blob},             {"msg", &RelayRecord::msg},
    {"device_id", &RelayRecord::device_id},   {"id", &RelayRecord::id},
    {"method", &RelayRecord::method},
};

}  // namespace

RelayRecord ParseRelayRecord(std::string_view text) {
  // json::Parse bounds the nesting; the free-form members are moved out of
  // the document, never copied.
  json::Json doc = json::Parse(text);
  if (!doc.is_object()) throw json::DecodeError("json: relay message is not an object");
  RelayRecord r;
  r.type = Text(doc, "type");
  for (const auto& [key, field] : kTextFields) r.*field = Text(doc, key);
  if (auto it = doc.find("restart"); it != doc.end() && !it->is_null()) r.restart = json::AsBool(*it, "restart");
  if (auto it = doc.find("tracks"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) throw json::DecodeError("json: field \"tracks\" is not a list");
    for (const auto& t : *it) {
      if (!t.is_object()) throw json::DecodeError("json: a track is not an object");
      r.tracks.push_back({Text(t, "mid"), Text(t, "did"), Text(t, "quality"), Text(t, "audio_mid")});
    }
  }
  if (auto it = doc.find("slots"); it != doc.end()) r.slots = std::move(*it);
  if (auto it = doc.find("viewer"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw json::DecodeError("json: field \"viewer\" is not an object");
    r.viewer = RelayViewer{Text(*it, "device_id"), Text(*it, "name"), Text(*it, "account_id")};
  }
  if (auto it = doc.find("params"); it != doc.end()) r.params = std::move(*it);
  return r;
}

std::string DumpRelayRecord(const RelayRecord& r) {
  json::Json j = {{"type", r.type}};
  for (const auto& [key, field] : kTextFields) Put(j, key, r.*field);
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
  if (!r.params.is_null()) j["params"] = r.params;
  return json::Dump(j);
}

}  // namespace tavrel::cloud
