// Samples as the API shows them, and the sample rows the gallery reads.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "store/db.h"
#include "vision/gallery/types.h"

namespace tavrel::gallery {

struct Conflict {
  std::string person_id;
  float similarity = 0;
};

// The label a guided capture step (or an event tag) gives a sample.
struct GuidedLabel {
  std::string session;  // 1 to 64 bytes
  int64_t step = 0;     // 1 or more
  std::string label;    // at most 32 bytes
  std::string view;     // at most 16 bytes
};

struct Sample {
  std::string id;  // "smp_" + 16 hex
  std::string person_id;
  Modality type;       // "face", "body", "skeleton", "gait"
  std::string source;  // "tag", "event", "phone", "camera", "guided", "library", "relabel"
  std::string origin;  // "user" or "auto"
  std::string status;  // "pending", "accepted", "rejected", "conflict"
  std::string reason;
  float quality = 0;
  std::string pose;
  std::string lighting;
  bool masked = false;
  std::optional<int64_t> expires_at;  // Unix seconds
  std::optional<Conflict> conflict_with;
  std::optional<GuidedLabel> guided;
  bool has_thumb = false;
  int64_t size = 0;
  int64_t created_at = 0;  // Unix seconds
  ModelTag model;          // of the verdict's embedding; empty while pending (not shown)
};

void to_json(json::Json& j, const Sample& s);

// One sample of a batch to add: its modality, picture and guided label.
struct NewSample {
  Modality type;
  std::span<const uint8_t> bytes;
  std::optional<GuidedLabel> guided{};
};

// What a batch made of one NewSample: the stored sample, or the error that
// adding it alone would have thrown.
struct AddedSample {
  std::optional<Sample> sample{};
  std::exception_ptr error{};
};

// A sample with the row's own columns.
struct SampleRow {
  Sample sample;
  int64_t seq = 0;
  base::Bytes mac;    // content MAC
  std::string blob;   // original file
  std::string thumb;  // thumbnail file; empty when none
};

// Throws kErrNotFound when there is no such sample.
SampleRow GetSampleRow(store::Db& q, const std::string& id);
// None when there is no such sample.
std::optional<SampleRow> FindSampleRow(store::Db& q, const std::string& id);
// The person's rows, oldest first; an empty filter takes every value.
std::vector<SampleRow> ListSampleRows(store::Db& q, const std::string& person_id, const std::string& type,
                                      const std::string& status);

}  // namespace tavrel::gallery
