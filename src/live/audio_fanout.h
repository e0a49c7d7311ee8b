// The sound of one camera stream on its way to the viewers' audio tracks
// (a track request's AudioMID): one audio tap attached to the stream, each
// packet handed to every track whose codec is the camera's (G.711 passes
// through, regrouped by each track into 1024-byte packets). Cameras without
// sound, or of a codec the viewer did not take, leave the tracks silent.
//
// Locks: attach_mu_ (attaching the tap, which may dial) before mu_; mu_ is
// never held while calling into the stream.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "live/audio_tap.h"
#include "live/stream.h"
#include "webrtc/local_track.h"

namespace tavrel::live {

class AudioFanout : public std::enable_shared_from_this<AudioFanout> {
 public:
  explicit AudioFanout(std::shared_ptr<Stream> stream);
  ~AudioFanout();

  // Attaches the tap with the first track (may dial); false when the
  // camera has no sound the tap takes (the track stays silent).
  bool Add(const std::shared_ptr<webrtc::LocalTrack>& track);
  // The last track out detaches the tap.
  void Remove(const std::shared_ptr<webrtc::LocalTrack>& track);

 private:
  void OnAudio(const AudioPacket& packet);

  const std::shared_ptr<Stream> stream_;

  std::mutex attach_mu_;  // serialises attaching; guards tap_
  std::shared_ptr<AudioTap> tap_;

  std::mutex mu_;  // guards tracks_
  std::vector<std::shared_ptr<webrtc::LocalTrack>> tracks_;
};

}  // namespace tavrel::live
