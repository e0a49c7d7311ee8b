// The record a camera keeps for each track of its tracker, from the
// tracker's first report of the track until the track ends. Each stage owns
// one sub-record and reads the others: tracking (life), the movement, body
// and parked tests (settle), faces and identity (face), snapshots (snap),
// gestures, colour appearance, look sampling, visits and retracking.
//
// Threading: owned by the camera's task; never shared, never locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vision/detect/object.h"
#include "vision/gesture/hold.h"
#include "vision/identify/accumulator.h"
#include "vision/img/rect.h"
#include "vision/pipeline/colour.h"
#include "vision/pipeline/face_stats.h"
#include "vision/pipeline/observation.h"
#include "vision/pipeline/retrack.h"
#include "vision/xcam/gait.h"
#include "vision/xcam/track.h"

namespace tavrel::vision::pipeline {

struct TrackState {
  // Tracking: whether and when the track was reported, and the path points
  // not yet reported (emptied at every report).
  struct Life {
    bool started = false;
    detect::Class cls = detect::Class::kPerson;
    std::string label{};  // of the first detection matched at creation; empty when none
    int64_t started_at_ns = 0;
    int64_t last_update_ns = 0;  // "track_started" or the last "track_updated"
    std::vector<PathPoint> path{};
    bool lost = false;
  };
  // Movement, body and parked tests: whether a person may start and whether
  // a vehicle has settled.
  struct Settle {
    // People (normalised boxes; times are frame times).
    float max_score = 0;      // best score of a person while not started
    bool moved = false;       // latched
    bool unmoved = false;     // a person has not moved for 10 s since first seen
    img::Rect first{};        // the reference box of the movement test
    int64_t first_at_ns = 0;  // set once, at first sight
    img::Rect prev{};         // the box of the last test
    bool has_prev = false;
    int move_run = 0;         // shifted frames in a row
    bool body = false;        // a pose check found a body
    int64_t body_try_ns = 0;  // the last pose check
    // Vehicles.
    img::Rect anchor{};        // where it was last seen to settle
    int64_t anchor_at_ns = 0;  // 0 before the first stillness test
    bool still = false;        // a vehicle has stayed put for 10 s
    bool silent = false;       // a vehicle that is not reported (parked)
    bool checked_parked = false;
  };
  // Faces and the identity decision.
  struct Face {
    std::unique_ptr<identify::Accumulator> acc{};
    std::unique_ptr<identify::Accumulator> recheck{};  // a running recheck
    identify::Result reported{};                       // the decision last reported
    bool settled = false;                              // no further face analysis
    float frame_q = 0;                                 // best face quality in the current frame; 0 when none
    int64_t last_ns = 0;                               // the last face run; 0 before the first
    RGBPtr best{};                                     // aligned crop of the best usable face
    float best_q = 0;
    FaceStats stats{};
  };
  // Snapshots.
  struct Snap {
    float best_q = 0;  // quality of the last snapshot; 0 before the baseline
    int64_t last_ns = 0;
    bool hd_shot = false;  // an observation of the track has carried an HD picture
  };
  // Raised-hand gestures.
  struct Gesture {
    int64_t last_pose_ns = 0;  // frame time of the last pose run for gestures
    gesture::Hold hold{};
  };
  // Colour appearance and identity swaps.
  struct Appear {
    // A contact ended; its colours before and after decide a swap.
    struct SwapCheck {
      ColourDesc pre{};                  // mean before the contact; empty with fewer than 2 samples
      std::vector<uint64_t> partners{};  // every track touched during the contact
      int64_t ended_ns = 0;              // 0 while the contact lasts
    };
    bool was_lost = false;              // a started person was lost since the last contact update
    bool contact = false;               // touched another person in the previous frame
    std::vector<ColourDesc> samples{};  // oldest first, at most 8
    int64_t last_ns = 0;                // newest sample; 0 when none
    std::unique_ptr<SwapCheck> swap{};
    bool has_entry = false;
    Box entry{}, exit{};
    int64_t last_seen_ns = 0;
  };
  // Look sampling for re-identification (look_sampling.h).
  struct Look {
    std::vector<xcam::Sample> samples{};   // oldest first, thinned past 16
    size_t sent = 0;                       // the first `sent` samples have been handed on
    int64_t every_ns = 0;                  // spacing of full samples; 0: 1 s at first use
    int64_t last_ns = 0;                   // frame time of the last full-sample attempt
    int64_t last_pose_ns = 0;              // frame time of the last describer call
    std::vector<xcam::PoseFrame> poses{};  // for gait, oldest first, at most 30
  };
  // Cross-camera visits and back-propagation.
  struct Visit {
    int back_tries = 0;  // 0 none, 1 while live, 2 at the end
  };
  // Retracking and identity inheritance.
  struct Retrack {
    std::unique_ptr<Inheritance> inherit{};
    bool no_retrack = false;  // never retracked again
  };

  Life life;
  Settle settle;
  Face face;
  Snap snap;
  Gesture gesture;
  Appear appear;
  Look look;
  Visit visit;
  Retrack retrack;

  bool person() const { return life.cls == detect::Class::kPerson; }
  bool vehicle() const { return life.cls == detect::Class::kVehicle; }
  // A vehicle that is still or silenced: it keeps no camera awake.
  bool parkedish() const { return vehicle() && (settle.still || settle.silent); }
  // Counts against going idle.
  bool busy() const { return !parkedish() && !settle.unmoved; }
};

// A camera's tracks by tracker id.
using TrackMap = std::unordered_map<uint64_t, TrackState>;

}  // namespace tavrel::vision::pipeline
