// Loudness of talk packets for the duplex analysis: one or more level
// samples (frames) per packet, in dBFS, -100 standing for silence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::worker {

enum class TalkCodec { kOpus, kPcma };

// Levels in dBFS; at or below this there is no sound.
inline constexpr double kSilenceDb = -100;
// Elapsed call time in nanoseconds.
inline constexpr int64_t kMs = 1'000'000;

struct LevelFrame {
  int64_t t = 0;  // elapsed ns
  double lvl = kSilenceDb;
};

// An Opus packet's size stands for its loudness: 20·log10(bytes) - 80 above
// 2 bytes, else silence.
double OpusLevel(size_t bytes);
// The RMS of the A-law samples in dBFS; silence when empty or below 16.
double AlawLevel(std::span<const uint8_t> alaw);

// Replaces out with the frames of a packet at t: one for Opus and for
// A-law of up to 160 bytes; longer A-law is cut into 160-byte pieces (20 ms
// each), each timed at its end (8 kHz samples before t).
void PacketFrames(TalkCodec codec, int64_t t, std::span<const uint8_t> payload, std::vector<LevelFrame>& out);

}  // namespace tavrel::worker
