// GET /v1/metrics: the hub's health figures in the Prometheus text format.
// The figures are gathered from the services and rendered here, under no
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vision/runtime/stats.h"

namespace tavrel::worker {

// One camera's analysis figures: its mode and its SD decoder's counters.
struct AnalysisCamera {
  std::string mode;  // "idle", "awake", "focus" or "guard"
  uint64_t packets_in = 0;
  uint64_t frames_delivered = 0;
  uint64_t frames_overwritten = 0;
  uint64_t packets_dropped = 0;
  uint64_t frames_lost = 0;
  uint64_t restarts = 0;
};

struct AnalysisFigures {
  std::map<std::string, AnalysisCamera> cameras;  // by camera id
  std::map<std::string, vision::runtime::Stats> stages;
  double mean_batch = 0;  // items per detection call
};

// A stored camera, in the store's order (by name, then id).
struct CameraFigures {
  std::string did;
  int64_t reconnects = 0;
  int64_t ring_bytes = 0;
};

struct MetricsInput {
  std::optional<AnalysisFigures> analysis;  // none while analysis is off
  std::vector<CameraFigures> cameras;
  // Frame to the start of the notify call, and the call itself; none
  // without an event engine.
  std::optional<std::pair<vision::runtime::Stats, vision::runtime::Stats>> alert_latency;
  int degrade_level = 0;
  // Tag requests whose samples wait for a finishing task, and those left
  // stored for the next start since this one.
  int64_t tag_batches_waiting = 0;
  int64_t tag_batches_left = 0;
  int64_t allocated_bytes = 0;
  std::optional<int64_t> disk_free;
  std::optional<double> cpu_percent;
};

// Camera ids published in metrics: "^[A-Za-z0-9:_.-]{1,96}$".
bool PublishableCameraId(std::string_view did);

std::string RenderMetrics(const MetricsInput& in);

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tavrel::worker
