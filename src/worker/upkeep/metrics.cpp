#include "worker/upkeep/metrics.h"

#include <cctype>

#include "worker/upkeep/prom_writer.h"

namespace tavrel::worker {
namespace {

struct Family {
  const char* name;
  const char* type;
  const char* help;
};

// Written before any sample, in this order.
constexpr Family kFirstFamilies[] = {
    {"tavrel_camera_state", "gauge", "1 for the analysis mode each camera is in"},
    {"tavrel_frames_received_total", "counter", "frames received from the camera stream"},
    {"tavrel_frames_decoded_total", "counter", "frames the decoder delivered"},
    {"tavrel_frames_dropped_total", "counter", "frames dropped, by reason"},
    {"tavrel_decoder_restarts_total", "counter", "decoder (ffmpeg) restarts"},
    {"tavrel_reconnects_total", "counter", "camera connections made again after a loss"},
    {"tavrel_inference_errors_total", "counter", "failed detection calls"},
    {"tavrel_ring_buffer_bytes", "gauge", "bytes of the camera's continuous recording on disk"},
    {"tavrel_stage_seconds", "summary", "time of each analysis stage (p50, p95, max)"},
    {"tavrel_inference_batch_size", "gauge", "mean frames per detection call"},
    {"tavrel_alert_latency_seconds", "summary", "frame received to the start of the /notify call (p50, p95, max)"},
};

void WriteAnalysis(PromWriter& w, const AnalysisFigures& a) {
  for (const auto& [did, c] : a.cameras) {
    if (!PublishableCameraId(did)) continue;
    for (const char* mode : {"idle", "awake", "focus", "guard"}) {
      w.Value("tavrel_camera_state", {{"did", did}, {"mode", mode}}, c.mode == mode ? 1 : 0);
    }
    w.Value("tavrel_frames_received_total", {{"did", did}, {"stream", "sd"}}, static_cast<double>(c.packets_in));
    w.Value("tavrel_frames_decoded_total", {{"did", did}, {"stream", "sd"}}, static_cast<double>(c.frames_delivered));
    const std::pair<const char*, uint64_t> drops[] = {
        {"overwritten", c.frames_overwritten}, {"packets", c.packets_dropped}, {"lost", c.frames_lost}};
    for (const auto& [reason, n] : drops) {
      w.Value("tavrel_frames_dropped_total", {{"did", did}, {"stream", "sd"}, {"reason", reason}},
              static_cast<double>(n));
    }
    w.Value("tavrel_decoder_restarts_total", {{"did", did}}, static_cast<double>(c.restarts));
  }
  for (const auto& [stage, stats] : a.stages) w.Summary("tavrel_stage_seconds", {{"stage", stage}}, stats);
  w.Value("tavrel_inference_batch_size", {{"model", "detector"}}, a.mean_batch);
  const auto detect = a.stages.find("detect");
  w.Value("tavrel_inference_errors_total", {{"model", "detector"}},
          detect == a.stages.end() ? 0 : static_cast<double>(detect->second.errors));
}

}  // namespace

bool PublishableCameraId(std::string_view did) {
  if (did.empty() || did.size() > 96) return false;
  for (unsigned char c : did) {
    if (!std::isalnum(c) && c != ':' && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::string RenderMetrics(const MetricsInput& in) {
  PromWriter w;
  for (const Family& f : kFirstFamilies) w.Head(f.name, f.type, f.help);
  if (in.analysis) WriteAnalysis(w, *in.analysis);
  for (const CameraFigures& c : in.cameras) {
    if (!PublishableCameraId(c.did)) continue;
    w.Value("tavrel_reconnects_total", {{"did", c.did}}, static_cast<double>(c.reconnects));
    w.Value("tavrel_ring_buffer_bytes", {{"did", c.did}}, static_cast<double>(c.ring_bytes));
  }
  if (in.alert_latency) {
    w.Summary("tavrel_alert_latency_seconds", {{"kind", "notify"}}, in.alert_latency->first);
    w.Head("tavrel_notify_call_seconds", "summary", "duration of the /notify call");
    w.Summary("tavrel_notify_call_seconds", {}, in.alert_latency->second);
  }
  w.Head("tavrel_degrade_level", "gauge", "load-shedding level (PIPELINE §9)");
  w.Value("tavrel_degrade_level", {}, in.degrade_level);
  w.Head("tavrel_tag_batches_waiting", "gauge", "tag requests whose samples wait for a finishing task");
  w.Value("tavrel_tag_batches_waiting", {}, static_cast<double>(in.tag_batches_waiting));
  w.Head("tavrel_tag_batches_left_total", "counter", "tag requests whose samples were left for the next start");
  w.Value("tavrel_tag_batches_left_total", {}, static_cast<double>(in.tag_batches_left));
  w.Head("tavrel_process_rss_bytes", "gauge",
         "memory the worker's allocator holds from the system (its own count, not the resident set)");
  w.Value("tavrel_process_rss_bytes", {}, static_cast<double>(in.allocated_bytes));
  w.Head("tavrel_disk_free_bytes", "gauge", "free bytes on the disk of the data directory");
  if (in.disk_free) w.Value("tavrel_disk_free_bytes", {}, static_cast<double>(*in.disk_free));
  w.Head("tavrel_thermal_state", "gauge", "thermal pressure: -1 not read (PIPELINE §9, not built)");
  w.Value("tavrel_thermal_state", {}, -1);
  w.Head("tavrel_cpu_percent", "gauge", "CPU of the worker process over the last minute, % of one core");
  if (in.cpu_percent) w.Value("tavrel_cpu_percent", {}, *in.cpu_percent);
  return w.Text();
}

}  // namespace tavrel::worker
