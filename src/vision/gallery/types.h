// The values the gallery shares with its extractors and callers: the
// modalities, model tags, what an extractor returns, and the decision levels.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"

namespace tavrel::gallery {

// "face", "body", "skeleton" or "gait".
using Modality = std::string;
inline constexpr std::string_view kModalities[] = {"face", "body", "skeleton", "gait"};

// The model that made a vector; every stored vector carries one.
struct ModelTag {
  std::string name;
  std::string version;
  bool operator==(const ModelTag&) const = default;
};

// What an extractor finds in one sample.
struct Extraction {
  std::string reason;  // why the sample is unusable; empty when usable
  float quality = 0;
  std::string pose;
  std::string lighting;
  bool masked = false;
  std::map<std::string, std::vector<float>> embeddings;  // by variant ("plain", "masked")
  base::Bytes thumb;                                     // may be empty
};

// Turns sample bytes into embeddings. Implementations are shared by every
// task at once and must be thread-safe.
class Extractor {
 public:
  virtual ~Extractor() = default;
  // Throws tavrel::Error when the bytes cannot be read; stops early when
  // stop is requested.
  virtual Extraction Extract(std::stop_token stop, const Modality& modality, const base::Bytes& original) = 0;
  // The model Extract currently uses for the modality.
  virtual ModelTag Model(const Modality& modality) = 0;
};

// The gallery's decision levels (cosines). A field that is 0 is unset and
// takes its default in WithDefaults; any other value, negative included,
// stays.
struct Thresholds {
  float face_match = 0;      // default 0.45: same person
  float face_match_max = 0;  // default 0.6, raised to face_match when below it
  float face_reject = 0;     // default 0.3: not like the person
  float duplicate = 0;       // default 0.95: a duplicate sample
  float sibling_margin = 0;  // default 0.05: margin over the most similar other person

  Thresholds WithDefaults() const;
};

}  // namespace tavrel::gallery
