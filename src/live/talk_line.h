// One audio line of talk between a viewer and the hub, as the hub sends on
// it: an audio m-line that the viewer added to its session (a local track)
// or a "talk:<id>" data channel that carries one raw audio payload per
// binary message. The talk feature writes the camera's sound to the viewer
// through it (camera_sound.h). Lines come from RtcSession::Talk and
// RtcSession::TalkChannel.
//
// Thread-safety: a line is a value; WriteRtp may be called from any thread
// (the track and the channel serialise their own sends).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "webrtc/rtp_codec.h"
#include "webrtc/rtp_packet.h"

namespace tavrel::webrtc {
class DataChannel;
class LocalTrack;
}  // namespace tavrel::webrtc

namespace tavrel::live {

// No talk line of the asked id and codec could be set up: no usable audio
// m-line in the offer, or no "talk:" channel of that id within 3 s.
inline constexpr Sentinel kErrNoTalkLine{"tavrel: the offer has no usable audio m-line for the call"};
// A codec other than "opus" or "pcma"; the error text names it.
inline constexpr Sentinel kErrTalkCodec{"tavrel: talk codec"};

// The two talk codecs: "opus" (48 kHz stereo, in-band FEC, 10 ms frames at
// least) and "pcma" (G.711 A-law, 8 kHz); nothing for any other name.
std::optional<webrtc::RtpCodec> TalkCodec(std::string_view name);
// Error "tavrel: talk codec <name>", testing as kErrTalkCodec.
Error TalkCodecError(std::string_view name);

// Camera audio waits for a talk data channel only while at most this many
// bytes are queued on it; later packets are skipped until it drains.
inline constexpr size_t kMaxTalkBuffered = 65'536;

struct TalkLine {
  std::string mid;    // the line key: the m-line's media id or the channel's talk id
  std::string codec;  // "opus" or "pcma"
  std::shared_ptr<webrtc::LocalTrack> track;  // an m-line on which the hub may send
  std::shared_ptr<webrtc::DataChannel> dc;    // a talk data channel

  // Whether the line carries audio to the viewer: it has a track or a data
  // channel. A line of an offer the viewer only sends on has neither.
  bool Sends() const { return track || dc; }
  // Sends one packet to the viewer: its payload as one binary message on a
  // data channel (skipped, and true, while more than kMaxTalkBuffered bytes
  // wait), or the packet on the track; true as well for a line that sends
  // nothing. False when the data channel is no longer open (the session
  // closed) or the channel or track refused the packet.
  bool WriteRtp(const webrtc::RtpView& packet) const;
};

}  // namespace tavrel::live
