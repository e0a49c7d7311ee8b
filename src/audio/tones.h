// The four named tones, synthesised from a small table of notes and
// partials at 22050 samples per second. Pure functions.
#pragma once

#include <array>
#include <string_view>

#include "audio/pcm.h"
#include "base/encoding.h"

namespace tavrel::audio {

inline constexpr int kToneRate = 22050;
// In the order the settings list them.
inline constexpr std::array<std::string_view, 4> kToneNames = {"chime", "doorbell", "alarm", "beep"};

// The tone as a WAV file whose peak is 0.85 × volume/100 of full scale
// (volume clamped to 0..100). Throws kErrUnknownTone.
base::Bytes ToneWAV(std::string_view tone, int volume);
// ToneWAV at volume 100, as samples. Throws kErrUnknownTone.
PCM TonePCM(std::string_view tone);

}  // namespace tavrel::audio
