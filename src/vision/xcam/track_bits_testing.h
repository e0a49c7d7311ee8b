// Test helper: every field of a track as text, floats by their bits, so
// two readers' tracks compare exactly (0.0 and -0.0 differ, the fields
// kept in memory only included).
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "vision/xcam/track.h"

namespace tavrel::xcam {

inline void AppendBits(std::string& out, float v) { out += std::to_string(std::bit_cast<uint32_t>(v)) + ","; }
inline void AppendBits(std::string& out, const std::vector<float>& v) {
  out += "[";
  for (float x : v) AppendBits(out, x);
  out += "]";
}

inline std::string TrackBits(const Track& t) {
  std::string out = t.id + "|" + t.camera + "|" + std::to_string(t.start_ns) + "|" + std::to_string(t.end_ns) + "|";
  for (float v : {t.entry.x, t.entry.y, t.exit.x, t.exit.y}) AppendBits(out, v);
  for (bool b : {t.has_entry, t.has_exit, t.stranger, t.tagged, t.enrolled, t.open}) out += b ? "1" : "0";
  out += "|" + t.person + "|" + t.by + "|";
  AppendBits(out, t.gait);
  for (const Sample& s : t.samples) {
    out += "\n" + std::to_string(s.at_ns) + "|" + s.facing + "|" + s.view + "|" + (s.gray ? "1" : "0");
    AppendBits(out, s.deep);
    AppendBits(out, s.colour);
    AppendBits(out, s.shape);
    for (float v : {s.box_h, s.elev, s.scene, s.shoulder_torso, s.px, s.py, s.read.deg, s.read.conf}) {
      AppendBits(out, v);
    }
  }
  return out;
}

}  // namespace tavrel::xcam
