#include "live/state_request.h"

#include "base/json.h"

namespace tavrel::live {

namespace {

using json::Json;

// Each reader leaves out untouched when the member is absent and gives
// false when it has the wrong type.
bool Read(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Read(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  out = it->get<int64_t>();
  return true;
}

bool Read(const Json& o, const char* key, std::optional<int64_t>& out) {
  if (!o.contains(key)) return true;
  return Read(o, key, out.emplace());
}

bool Read(const Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool Read(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

bool ReadView(const Json& o, SlotView& view) {
  int64_t w = 0, h = 0;
  bool selected = false;
  if (!o.is_object() || !Read(o, "w", w) || !Read(o, "h", h) || !Read(o, "selected", selected)) return false;
  if (w < INT32_MIN || w > INT32_MAX || h < INT32_MIN || h > INT32_MAX) return false;
  view.w = static_cast<int>(w);
  view.h = static_cast<int>(h);
  view.selected = selected;
  if (o.contains("visible")) {
    bool visible = true;
    if (!Read(o, "visible", visible)) return false;
    view.visible = visible;
  }
  return true;
}

bool ReadSlots(const Json& o, std::vector<SlotTargetRequest>& out) {
  auto it = o.find("slots");
  if (it == o.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& s : *it) {
    SlotTargetRequest t;
    if (!s.is_object() || !Read(s, "slot", t.slot) || !Read(s, "did", t.did) ||
        !Read(s, "quality", t.quality)) {
      return false;
    }
    if (auto view = s.find("view"); view != s.end()) {
      if (!ReadView(*view, t.view.emplace())) return false;
    }
    out.push_back(std::move(t));
  }
  return true;
}

bool ReadTiles(const Json& o, std::map<std::string, AppTileStats>& out) {
  auto it = o.find("tiles");
  if (it == o.end()) return true;
  if (!it->is_object()) return false;
  for (const auto& [slot, t] : it->items()) {
    AppTileStats stats;
    if (!t.is_object() || !Read(t, "received", stats.received) || !Read(t, "late", stats.late) ||
        !Read(t, "max_gap_ms", stats.max_gap_ms) || !Read(t, "buffer_ms", stats.buffer_ms)) {
      return false;
    }
    out[slot] = stats;
  }
  return true;
}

bool ReadCells(const Json& o, std::vector<MosaicCellRequest>& out) {
  auto it = o.find("cells");
  if (it == o.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& c : *it) {
    MosaicCellRequest cell;
    if (!c.is_object() || !Read(c, "did", cell.did) || !Read(c, "x", cell.x) || !Read(c, "y", cell.y) ||
        !Read(c, "w", cell.w) || !Read(c, "h", cell.h)) {
      return false;
    }
    out.push_back(std::move(cell));
  }
  return true;
}

}  // namespace

std::optional<StateRequest> ParseStateRequest(std::string_view message, bool binary) {
  if (binary || message.size() > kMaxStateMessageBytes) return std::nullopt;
  Json o;
  try {
    o = json::Parse(message);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
  if (!o.is_object()) return std::nullopt;
  StateRequest r;
  if (!Read(o, "type", r.type) || !Read(o, "id", r.id) || r.id.size() > kMaxRequestIdBytes) return std::nullopt;
  if (message.size() > kMaxStateRequestBytes && r.type != "renegotiate") return std::nullopt;
  if (!Read(o, "topics", r.topics) || !ReadSlots(o, r.slots) || !Read(o, "features", r.features) ||
      !Read(o, "slot", r.slot) || !ReadTiles(o, r.tiles) || !Read(o, "did", r.did) ||
      !Read(o, "dids", r.dids) || !Read(o, "sdp", r.sdp) || !Read(o, "w", r.w) || !Read(o, "h", r.h) ||
      !ReadCells(o, r.cells)) {
    return std::nullopt;
  }
  return r;
}

}  // namespace tavrel::live
