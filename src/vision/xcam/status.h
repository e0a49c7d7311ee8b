// The training status: when the models were trained, from how many tracks,
// and how well each model named the held-out days, overall, per camera, per
// camera pair and per view. The look service fills it after each training;
// the models file keeps it and the app reads it as "training".
//
// Plain values and their JSON form. The reader is strict: it refuses
// (throws tavrel::Error "xcam: status: ...") unknown keys, wrong types,
// non-finite or negative figures, an unreadable time and more entries than
// the bounds of model_json.h allow. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "vision/xcam/model.h"

namespace tavrel::xcam {

// Held-out queries an operating point needs to be ready, unless the caller
// asks for another number.
inline constexpr int64_t kMinQueries = 200;

// Validation figures of one camera of the stored tracks.
struct CameraStatus {
  std::string camera;
  int64_t tracks = 0;    // stored tracks of the camera
  int64_t labelled = 0;  // of those, named or marked strangers
  int64_t queries = 0;   // held-out queries made on the camera
  double recall = 0;     // correct / eligible of those queries
  int64_t wrong = 0;
};

// Validation figures of one camera pair ("a|b") or one view.
struct PairStatus {
  std::string key;
  int64_t queries = 0;
  int64_t eligible = 0;
  int64_t correct = 0;
  int64_t wrong = 0;
  double recall = 0;  // correct / eligible; 0 without eligible queries
};

struct Status {
  int64_t trained_ns = 0;              // start of the training
  int64_t tracks = 0;                  // stored tracks used (enrolled looks not counted)
  int64_t labelled = 0;                // of those, named or marked strangers
  int64_t enrolled = 0;                // looks made from enrolled gallery samples
  int64_t people = 0;                  // distinct persons over all tracks and looks
  OperatingPoint day;                  // the day model's point; zero without a day model
  std::string day_model;               // "learned" or "raw"; empty without a day model
  OperatingPoint body;                 // the body model's point (wrong-name limit 0.005)
  OperatingPoint body_hint;            // its hint point (limit 0.05)
  std::vector<CameraStatus> cameras;   // sorted by camera id
  std::vector<PairStatus> pairs;       // the day model's camera pairs, sorted by key
  std::vector<PairStatus> views;       // the day model's views, sorted by key
  int64_t links = 0;                   // valid links of the transition graph
  int64_t need_queries = kMinQueries;  // held-out queries a point needs to be ready
  double train_seconds = 0;            // duration of the training
};

json::OrderedJson StatusJson(const Status& s);
Status StatusFromJson(const json::Json& v);

}  // namespace tavrel::xcam
