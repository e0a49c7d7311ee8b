#include "worker/talk/duplex_info.h"

#include "store/store.h"
#include "worker/talk/duplex_verdict.h"

namespace tavrel::worker {
namespace {

std::string Key(const std::string& did) { return "talk_duplex:" + did; }

bool OneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

}  // namespace

json::Json DuplexJson(const DuplexInfo& info) {
  json::Json j = {{"state", info.state}};
  if (info.echo_ms != 0) j["echo_ms"] = info.echo_ms;
  if (info.open_mute) j["open_mute"] = true;
  j["source"] = info.source;
  return j;
}

DuplexInfo DecodeDuplex(const json::Json& value) {
  json::ObjectReader r(value);
  DuplexInfo info;
  info.state = r.Required<std::string>("state");
  info.echo_ms = r.Optional<int64_t>("echo_ms").value_or(0);
  info.open_mute = r.Optional<bool>("open_mute").value_or(false);
  info.source = r.Required<std::string>("source");
  r.Finish();
  if (!OneOf(info.state, {"measuring", "full", "echo", "alternate"}) ||
      !OneOf(info.source, {"none", "last_call", "measured"}) || info.echo_ms < 0 ||
      info.echo_ms > kMaxLag * DuplexMeter::kBinNs / 1'000'000) {
    throw json::DecodeError("json: not a duplex state");
  }
  return info;
}

std::optional<DuplexInfo> LastDuplex(store::Store& store, const std::string& did) {
  try {
    const std::string stored = store.Meta(Key(did));
    if (stored.empty()) return std::nullopt;
    return DecodeDuplex(json::Parse(stored));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void SaveDuplex(store::Store& store, const std::string& did, const DuplexInfo& info) {
  if (info.state == "measuring" || info.source != "measured") return;
  store.SetMeta(Key(did), json::Dump(DuplexJson(info)));
}

}  // namespace tavrel::worker
