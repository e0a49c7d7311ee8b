// One camera's alarm listener: the decoder, the detector, the state shown to
// the owner and the self-test's probes behind the camera's audio tap.
//
// OnPacket runs on the stream's delivery thread: it decodes and detects under
// the listener's lock and nothing else (no store, no waiting); it calls the
// probes after releasing the lock and hands the detections back to the
// caller. Every other method may be called from any thread. Times are Unix
// milliseconds of the caller's clock; packet times are the tap's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alarmsound/decoder.h"
#include "alarmsound/detector.h"

namespace tavrel::alarmsound {

enum class ListenState { kStarting, kListening, kUnsupportedCodec, kNoAudio, kUnavailable };
// "starting", "listening", "unsupported_codec", "no_audio", "unavailable".
std::string_view ListenStateName(ListenState state);

// A detection placed on the wall clock.
struct Heard {
  Detection detection;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

struct ListenerStatus {
  ListenState state = ListenState::kStarting;
  std::string codec;  // of the decoder, or of the refused codec; empty before any
  int64_t rate = 0;   // the decoder's sample rate; 0 without a decoder
};

class Listener {
 public:
  // Receives each packet's decoded samples (valid only during the call).
  using Probe = std::function<void(std::span<const int16_t> samples, int64_t rate)>;

  // A pause longer than this between packets starts a fresh detector, so
  // pulses from before it never combine with later ones.
  static constexpr int64_t kGapMs = 2000;
  // No decoded packet for this long: the watchdog shows the sound as gone.
  static constexpr int64_t kSilenceMs = 20000;

  // Decodes one packet and feeds the detector; returns the detections it
  // completed. A codec NewDecoder refuses (or whose rate the detector
  // refuses) shows "unsupported_codec" until the codec changes; a packet
  // that does not decode is dropped without a trace.
  std::vector<Heard> OnPacket(std::string_view codec, int64_t clock_rate, int channels,
                              std::span<const uint8_t> payload, int64_t arrival_ms);
  // A tap was attached: forgets the last packet; when the tap already knows
  // its codec (codec not empty), a refused one shows "unsupported_codec" and
  // a decodable one "starting" unless the state is "listening".
  void Attached(std::string_view codec, int64_t clock_rate, int channels);
  // The watchdog of an attached listener: no decoded packet for kSilenceMs
  // (counted from since_ms, the attach, before any packet) shows "no_audio"
  // while the stream is online, else "unavailable". Leaves
  // "unsupported_codec" alone.
  void Watchdog(int64_t now_ms, int64_t since_ms, bool stream_online);
  void SetState(ListenState state);
  ListenerStatus Status() const;
  // Registers a probe; the returned function unregisters it (more calls do
  // nothing) and must be called while the listener lives.
  std::function<void()> AddProbe(Probe probe);

 private:
  // Under mu_: a decoder and a fresh detector for the codec, or the state
  // "unsupported_codec" and no decoder.
  void SwitchCodecLocked(std::string_view codec, int64_t clock_rate, int channels);

  mutable std::mutex mu_;  // guards everything below
  ListenState state_ = ListenState::kStarting;
  std::string codec_;
  int64_t rate_ = 0;
  std::unique_ptr<Decoder> dec_;
  std::unique_ptr<Detector> det_;
  std::vector<int16_t> pcm_;  // reused for every packet
  int64_t last_pkt_ms_ = 0;   // 0: none since the attach
  std::map<uint64_t, std::shared_ptr<const Probe>> probes_;
  uint64_t probe_n_ = 0;
};

}  // namespace tavrel::alarmsound
