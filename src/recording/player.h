// The recorded-video player: one camera's recordings made to look like one
// more camera stream. Its stream's producer reads samples from the ring
// segments (or from an event clip first) and hands them on at the pace of
// the wall clock at which they were recorded, scaled by a speed of 1, 2, 4
// or 8; the player seeks, changes speed, pauses and tells where it is. It
// also answers the stream's playback clock: for each packet sent, the wall
// time of its frame and whether the frame is only there to be decoded (the
// lead-in from a keyframe to the seek point).
//
// Packets carry one whole access unit each, length-prefixed as the files
// hold it (payload type Codec::kWholeAccessUnits); RTP timestamps advance
// by the recorded durations whatever the speed and never go back during
// one producer's life.
//
// Ownership: built by New and held through its shared_ptr; it owns its
// stream. The manager must outlive it. Any thread may call the public
// operations. mu_ is never held across a store query, a file read, a wait
// or the hand-over of a packet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "live/stream.h"
#include "store/recording.h"

namespace tavrel::recording {

class Manager;

inline constexpr Sentinel kErrBadSpeed{"recording: speed must be 1, 2, 4 or 8"};
inline constexpr Sentinel kErrPlayerClosed{"recording: player closed"};

// 1, 2, 4 or 8.
bool ValidSpeed(int speed);

struct PlayerStatus {
  int64_t position_ms = 0;  // recorded wall time of the last sample shown
  int speed = 1;
  bool paused = false;
  std::string state;   // "playing", "paused" or "ended"
  std::string source;  // "loop", "clip", or empty before the first file
};

class Player : public std::enable_shared_from_this<Player> {
 public:
  // Entries of the playback clock: the last samples sent.
  static constexpr size_t kClockEntries = 512;
  // Segments that start this long after the asked time do not count.
  static constexpr int64_t kFarMs = 2'678'400'000;
  // At the end of the recordings the player looks again this often.
  static constexpr base::Millis kEndRecheck{5'000};
  // The gap between two samples of a decode-only lead-in.
  static constexpr base::Millis kLeadInGap{2};
  // A producer further behind than this re-anchors instead of catching up.
  static constexpr int64_t kLateMs = 100;
  // The longest single wait while pacing, so changes are never missed long.
  static constexpr base::Millis kPaceWake{1'000};

  // A player of camera did from start_ms; source "clip" starts on the
  // ready event clip covering start_ms when there is one, anything else
  // on the ring. Throws kErrBadSpeed or kErrNoVideo (nothing recorded at or
  // after start_ms within 31 days).
  static std::shared_ptr<Player> New(Manager& m, std::string did, int64_t start_ms, int speed,
                                     std::string_view source, base::Clock& clock);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  const std::shared_ptr<live::Stream>& Stream() const { return stream_; }
  const std::string& DID() const { return did_; }
  const std::string& Codec() const { return codec_; }
  PlayerStatus Status() const;

  // Plays from ms next (the keyframe at or before it first, decode-only);
  // kErrNoVideo when neither the ring nor the opening clip covers it, and
  // then nothing changes.
  void SeekTo(int64_t ms);
  // Throws kErrBadSpeed for another speed.
  void SetSpeed(int speed);
  void SetPaused(bool paused);
  // Ends playback for good: the stream is closed and every later dial
  // fails with kErrPlayerClosed. Repeatable.
  void Close();

  // The recorded wall time (Unix ms) of a sent packet's timestamp and
  // whether it was decode-only; none when the timestamp is not among the
  // last kClockEntries sent. The stream's playback clock.
  std::optional<std::pair<int64_t, bool>> ClockOf(uint32_t ts) const;

  // A new producer for the stream (its dial); throws kErrPlayerClosed.
  std::shared_ptr<live::Producer> Dial();

 private:
  class Producer;
  // One file to play.
  struct File {
    std::string path;  // relative to the data directory
    std::string codec;
    int64_t end_ms = 0;
    bool clip = false;
  };

  Player(Manager& m, std::string did, base::Clock& clock);
  std::optional<store::Segment> SegmentAt(int64_t t) const;
  std::optional<store::EventClip> ClipAt(int64_t t) const;
  std::optional<File> Next(int64_t t) const;
  // Wakes the producer after a change; a poke while one is pending is
  // dropped.
  void Poke();
  // The wake signal to wait on (already fired when a poke is pending).
  std::stop_token WakeToken();
  // Takes a fired wake so the next wait blocks again.
  void TakeWake();

  Manager& m_;
  const std::string did_;
  base::Clock& clock_;
  std::string codec_;  // set once by New
  std::shared_ptr<live::Stream> stream_;

  mutable std::mutex mu_;  // guards every field below
  std::stop_source wake_;  // fired by Poke, renewed by TakeWake
  int64_t target_ = 0;     // where the next file starts (its keyframe at or before)
  int64_t display_ = 0;    // samples before it are decode-only
  uint64_t gen_ = 0;       // seek generation
  int speed_ = 1;
  bool paused_ = false;
  std::string state_ = "playing";
  int64_t position_ = 0;
  std::string source_;
  std::optional<store::EventClip> clip_;
  bool clip_done_ = false;
  bool closed_ = false;
  struct TsWall {
    uint32_t ts = 0;
    int64_t wall = 0;
    bool decode_only = false;
  };
  std::array<TsWall, kClockEntries> clock_ring_{};
  uint64_t clock_n_ = 0;  // entries ever made; the next goes to clock_n_ % kClockEntries
};

}  // namespace tavrel::recording
