#include "worker/frames/read_frame.h"

#include "worker/people/view_service.h"

namespace tavrel::worker {

PersonRead ReadFrame(ViewService& views, const PoseEstimate& pose, const PersonTrack& track, const img::RGB& pic,
                     std::span<const img::Rect> others, int64_t ms, const img::Rect& box, bool from_picture) {
  const ObserveView observe = [&views](std::string_view did, const view::Estimate& e, bool learn, float px, float py) {
    return views.Observe(did, e, learn, px, py);
  };
  return ReadPerson(pose, observe, track.did, track.face.has_value(), pic, ms, from_picture, box, others);
}

}  // namespace tavrel::worker
