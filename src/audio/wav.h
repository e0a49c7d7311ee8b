// WAV files: the writer of 16-bit mono files and the reader of 16-bit PCM
// files of any channel count (mixed down to one). The reader takes outside
// bytes (files written by the speech engine) and checks every length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "audio/pcm.h"
#include "base/encoding.h"

namespace tavrel::audio {

// Files over this are refused before they are read.
inline constexpr uint64_t kMaxWavBytes = 16 * 1024 * 1024;

// A 44-byte header and the samples, little-endian.
base::Bytes WAV(const PCM& pcm);

// The samples of a 16-bit PCM WAV file (format 1, or extensible holding
// format 1; 1 to 8 channels averaged; 4000 to 192000 Hz); nothing for any
// other bytes. Never throws.
std::optional<PCM> ParseWAV(std::span<const uint8_t> bytes);
// ParseWAV, throwing kErrNotWav when it gives nothing.
PCM ReadWAV(std::span<const uint8_t> bytes);

}  // namespace tavrel::audio
