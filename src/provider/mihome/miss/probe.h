// The first packets of a MISS stream, read until its codecs are known: the
// video codec from the first unit that opens with its parameter sets, the
// audio codec from the first audio packet.
#pragma once

#include <chrono>
#include <vector>

#include "codec/nal.h"
#include "live/media.h"
#include "provider/mihome/miss/packet.h"

namespace tavrel::provider::mihome::miss {

class Client;

// The whole probe must finish within this.
inline constexpr std::chrono::milliseconds kProbeTimeout{15'000};
// Packets kept for replay, from the one that revealed the video codec on.
inline constexpr size_t kMaxPending = 256;

struct ProbeResult {
  // Video receive-only; with an audio codec, audio receive-only and its
  // send-only copy (the back channel).
  std::vector<live::Media> medias;
  std::vector<Packet> pending;
};

// Reads the client's media until the video codec is known and, when
// `want_audio`, the audio codec too. Throws "xiaomi: probe: no audio" (video
// seen), "xiaomi: probe: no video" (audio seen) or "xiaomi: probe: <the read
// error>" when the read fails or the 15 s pass first.
ProbeResult Probe(Client& client, bool want_audio);

// The codec a video unit reveals: from a length-prefixed unit whose first
// NAL unit is the SPS (H.264) or VPS (H.265) and whose parameter sets are
// complete; nullopt otherwise.
std::optional<live::Codec> VideoCodecOf(uint32_t codec_id, codec::ByteView length_prefixed);
// The codec an audio packet reveals; nullopt for other codec ids.
std::optional<live::Codec> AudioCodecOf(const Packet& p);

}  // namespace tavrel::provider::mihome::miss
