// The relay protocol's message record: one JSON object per websocket text
// message. Every member but `type` is left out when empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrel::cloud {

struct RelayTrack {
  std::string mid;
  std::string did;
  std::string quality;
  std::string audio_mid;
};

struct RelayViewer {
  std::string device_id;
  std::string name;
  std::string account_id;
};

struct RelayRecord {
  std::string type;
  std::string session;
  std::string camera;
  std::string quality;
  std::string sdp;
  std::string sig;
  std::string code;
  std::string message;
  bool restart = false;
  std::vector<RelayTrack> tracks;
  json::Json slots;  // list of slot states, filled by remote sessions
  std::optional<RelayViewer> viewer;
  std::string account_id;
  std::string viewer_sig;
  std::string share_id;
  std::string blob;
  std::string msg;
  std::string device_id;
  std::string id;
  std::string method;
  json::Json params;
};

// Decodes one message of the cloud service. Members of the wrong type, and
// nesting deeper than json::kMaxDepth anywhere in it, make the message
// undecodable (json::DecodeError); unknown members are ignored.
RelayRecord ParseRelayRecord(std::string_view text);

// The record's JSON text with empty members left out.
std::string DumpRelayRecord(const RelayRecord& record);

}  // namespace tavrel::cloud
