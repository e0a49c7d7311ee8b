// The hub's answer to one offered m-line: which payload types it accepts,
// in which direction, with which feedback and header extensions, and what
// it will send. Pure functions of the offer and our wishes, so the peer
// connection stays about state and the choices are tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/local_track.h"
#include "webrtc/rtp_codec.h"
#include "webrtc/sdp_answer.h"
#include "webrtc/transceiver.h"

namespace tavrel::webrtc {

// Our side of one offered audio or video m-line.
struct MediaWish {
  Direction direction = Direction::kSendRecv;
  // The transceiver's codec preferences; when empty, the track's codec
  // and then the connection's defaults.
  std::span<const RtpCodec> preferences;
  std::span<const RtpCodec> defaults;
  const LocalTrack* track = nullptr;  // what we would send, if anything
  uint32_t ssrc = 0;                  // of what we send
  std::string cname;
};

struct MediaChoice {
  AnswerMedia answer;
  Direction direction = Direction::kInactive;  // as the answer writes it
  std::vector<OfferedCodec> codecs;            // accepted, in the answer's order
  std::optional<OfferedCodec> send;            // the payload type the track goes out with
  std::vector<OfferedCodec> sendable;          // every accepted one the track may go out with, `send` first
  uint8_t abs_send_time_id = 0;                // on what we send (video only)
  uint8_t mid_id = 0;                          // MID header extension on what we receive
};

// An m-line whose offer has no codec we accept is rejected (port 0). The
// track is sent only when one accepted payload type matches its codec and
// the viewer receives. A track chosen at bind takes every offered payload
// type it CanSend, ahead of the other preferences.
MediaChoice ChooseMedia(const SdpMedia& offered, const MediaWish& wish);

// The answer to an application m-line: WebRTC data channels over SCTP on
// port 5000, accepting messages up to kSctpMaxMessage.
AnswerMedia ChooseDataChannels(const SdpMedia& offered);

}  // namespace tavrel::webrtc
