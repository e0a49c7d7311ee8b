// GET /v1/metrics.
#include <algorithm>

#include "httpserver/reply.h"
#include "live/stream.h"
#include "platform/machine.h"
#include "store/cameras.h"
#include "store/recording.h"
#include "worker/hub/config.h"
#include "worker/upkeep/metrics.h"
#include "worker/upkeep/upkeep.h"

namespace tavrel::worker {

void Upkeep::HandleMetrics(httpserver::ResponseWriter& w, httpserver::Request&) {
  MetricsInput in;
  // A store error leaves out the per-camera samples; unreadable recording
  // bytes count as none. The route itself never fails.
  try {
    std::vector<store::Camera> cameras = store::Cameras(*opts_.store);
    std::sort(cameras.begin(), cameras.end(), [](const store::Camera& a, const store::Camera& b) {
      return std::tie(a.name, a.did) < std::tie(b.name, b.did);
    });
    std::map<std::string, int64_t> ring;
    try {
      ring = store::RingUsage(*opts_.store);
    } catch (const std::exception&) {
    }
    for (const store::Camera& c : cameras) {
      auto it = ring.find(c.did);
      in.cameras.push_back({c.did, 0, it == ring.end() ? 0 : it->second});
    }
  } catch (const std::exception&) {
    in.cameras.clear();
  }
  // The streams' status is read outside the hub's lock.
  const std::vector<std::pair<std::string, std::shared_ptr<live::Stream>>> streams = opts_.streams();
  for (CameraFigures& c : in.cameras) {
    for (auto s = std::lower_bound(streams.begin(), streams.end(), c.did + "|",
                                   [](const auto&e, const std::string&k) { return e.first < k; });
         s != streams.end() && s->first.starts_with(c.did + "|"); ++s) {
      c.reconnects += s->second->Status().reconnects;
    }
  }
  if (opts_.analysis_metrics) opts_.analysis_metrics(in);
  in.allocated_bytes = platform::AllocatedBytes();
  if (const int64_t free = platform::DiskFree(cfg_.data_dir); free >= 0) in.disk_free = free;
  in.cpu_percent = cpu_.Percent();
  const std::string body = RenderMetrics(in);
  w.Header().Set("Content-Type", kMetricsContentType);
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace tavrel::worker
