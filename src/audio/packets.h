// Camera speaker packets: PCM turned into 20 ms packets of the codec a
// camera's talk interface takes.
#pragma once

#include <string_view>
#include <vector>

#include "audio/pcm.h"
#include "base/encoding.h"

namespace tavrel::audio {

// "opus": 48 kHz mono Opus at 32 kb/s, unconstrained VBR, no DTX, the
// encoder's look-ahead flushed with silence; "pcma": 8 kHz G.711 A-law,
// 160 bytes a packet. The sound is first brought to the codec's rate and to
// a peak of 90 % × volume/100 (GainTo). The last packet is filled up with
// silence. Throws kErrUnknownCodec, or the encoder's error.
std::vector<base::Bytes> CameraPackets(const PCM& pcm, std::string_view codec, int volume);

}  // namespace tavrel::audio
