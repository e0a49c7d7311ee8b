#include "live/slot_meter.h"

#include "codec/parameter_sets.h"

namespace tavrel::live {

bool SlotMeter::Count(SlotState& st, const Frame& frame, int64_t now_ms) {
  last_ms = now_ms;
  bytes += static_cast<int64_t>(frame.size());
  ++frames;
  bool tell = st.state != "live";
  st.state = "live";
  st.codec = frame.codec;
  if (frame.keyframe && !size_taken && frame.data) {
    size_taken = true;
    auto c = frame.codec == "H265" ? codec::Codec::kH265 : codec::Codec::kH264;
    auto size = codec::AccessUnitPictureSize(c, *frame.data);
    st.width = size ? size->width : 0;
    st.height = size ? size->height : 0;
    tell = true;
  }
  return tell;
}

bool SlotMeter::Tick(SlotState& st, int64_t now_ms) {
  if (st.state != "live" && st.state != "stalled") return false;
  st.bitrate = bytes * 8;
  st.fps = frames;
  bytes = 0;
  frames = 0;
  if (now_ms - last_ms > kStallMs) st.state = "stalled";
  return true;
}

void SlotMeter::Restart() {
  bytes = 0;
  frames = 0;
  size_taken = false;
}

void MarkClosed(SlotState& st) {
  st.state = "closed";
  st.bitrate = 0;
  st.fps = 0;
}

}  // namespace tavrel::live
