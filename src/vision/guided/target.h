// Whom the coverage engine looks at: the people in view as the follower
// sees them, the colours of their clothes and the follower's own state. The
// follower's steps are members of Coverage (target.cpp), since they read and
// mark the engine's verified tracks; this header holds the values they work
// on and the pure colour functions.
//
// Values and pure functions; the engine's rules on threads apply.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"

namespace tavrel::guided {

inline constexpr size_t kColourBins = 20;

// Colours of a person's clothes: a torso band and a leg band, each summing
// to 1 when it had samples (else all 0).
struct Signature {
  std::array<float, kColourBins> torso{}, legs{};
  bool operator==(const Signature&) const = default;
};

// The colour's bin: 0..3 greys by value, 4..19 eight hues of two
// saturations.
int ColourBin(uint8_t r, uint8_t g, uint8_t b);

// The signature of the person box (pixels of pic; any values: NaN, infinite
// and inverted boxes give none). None for an empty picture, a box under 6 px
// wide or 16 px high, or bands without a pixel in the picture. At most about
// 800 samples a band.
std::optional<Signature> SignatureOf(const img::RGB& pic, img::Rect box);

// The Bhattacharyya coefficient of each band, averaged: 1 for equal
// signatures, 0 for disjoint ones.
float SignatureSimilarity(const Signature& a, const Signature& b);

// Strict overlap of two boxes: touching edges do not count, nor do NaN
// coordinates.
bool Overlaps(img::Rect a, img::Rect b);

// A box is widened by this share of its width and height on every side
// (img::Rect::Expand) when looking for another person in contact.
inline constexpr float kContactMargin = 0.1f;

// One person of score at least 0.5 in the frame.
struct Seen {
  int det = 0;  // index into the frame's persons
  uint64_t track_id = 0;
  img::Rect box;  // frame fractions 0..1
  float score = 0;
  std::shared_ptr<const Signature> sig{};  // may be null
  std::string person_id{};                 // the recognised gallery person, may be empty
};

struct PickResult {
  int index = -1;  // into the list, -1 for none
  uint64_t track = 0;
  bool probing = false;
  bool operator==(const PickResult&) const = default;
};

struct TargetChange {
  bool restarted = false;  // captures existed and were dropped
  bool ok = false;
  bool operator==(const TargetChange&) const = default;
};

// How often the person was re-found, by way.
struct RefindCounts {
  int recognised = 0, appearance = 0, face = 0, swap = 0;
};

inline constexpr size_t kMaxSeenTracks = 64;

// Tracks with a time each, at most kMaxSeenTracks: a tracker that hands out
// new ids for ever pushes the oldest entry out.
struct TrackTimes {
  std::vector<std::pair<uint64_t, int64_t>> v;
  const int64_t* Find(uint64_t track) const;
  void Set(uint64_t track, int64_t at);
};

// A set of tracks, at most kMaxSeenTracks, the oldest entry leaving first.
struct TrackSet {
  std::vector<uint64_t> v;
  bool Has(uint64_t track) const;
  void Add(uint64_t track);
  void Remove(uint64_t track);
};

// The follower survives a restart of the engine by a target change.
struct Follower {
  bool active = false;             // a person is followed
  uint64_t track = 0;              // 0 after a swap until re-found
  bool chosen = false;             // by the user
  std::optional<Signature> model;  // colours of the followed person
  int frames = 0;                  // signatures folded into the model
  img::Rect last_box;
  int64_t last_at = 0;
  bool verified = false;
  std::optional<int64_t> search_from;  // since when the person is missing
  int drift = 0;                       // frames of colour mismatch after a contact
  TrackSet others;                     // tracks known not to be the person
  TrackSet refused;                    // tracks whose face clearly did not match
  TrackTimes touched;                  // when another person last overlapped the followed one
  TrackTimes probed;                   // when a track was last checked by face
  // When each track was last in view; entries older than the 3 s a choice
  // may look back are dropped, and at most kMaxSeenTracks are kept.
  std::vector<std::pair<uint64_t, int64_t>> seen;
  std::vector<Seen> people;  // everyone in the latest frame
  RefindCounts refound;
};

}  // namespace tavrel::guided
