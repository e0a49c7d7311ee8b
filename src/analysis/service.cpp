#include "analysis/service.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "analysis/tracer.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/machine.h"
#include "vision/pipeline/look_describer.h"

namespace tavrel::analysis {

namespace {

namespace pl = vision::pipeline;

// Live tasks of the process (at least 1), from /proc.
int64_t ProcessTasks() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::max<int64_t>(1, std::atoll(line.c_str() + 8));
  return 1;
}

double Ms(std::chrono::nanoseconds d) { return pl::TraceMs(d); }

json::Json StageJSON(const vision::runtime::Stats& s) {
  return {{"calls", s.calls}, {"p50_ms", Ms(s.p50)}, {"p95_ms", Ms(s.p95)}, {"max_ms", Ms(s.max)}};
}

}  // namespace

Service::Service(ServiceConfig cfg)
    : cfg_(std::move(cfg)),
      refs_(
          cfg_.vision && cfg_.vision->detector
              ? DetectAllFn([d = cfg_.vision->detector.get()](const vision::runtime::Context& ctx, const img::RGB& pic,
                                                              float min) { return d->DetectAll(ctx, pic, min); })
              : DetectAllFn(),
          cfg_.locks) {}

std::unique_ptr<Service> Service::New(ServiceConfig cfg) {
  if (cfg.width == 0 || cfg.height == 0) {
    cfg.width = 640;
    cfg.height = 360;
  }
  if (const char* hd = std::getenv("TAVREL_HD_FACES"); hd != nullptr && std::string_view(hd) == "off")
    cfg.hd_source = nullptr;
  std::unique_ptr<Service> s(new Service(std::move(cfg)));
  ServiceConfig& c = s->cfg_;
  std::shared_ptr<CameraSink> sink = c.sink;
  if (!sink && c.vision != nullptr) {
    if (c.engine == nullptr) throw Error("analysis: an event engine is required with the vision set-up");
    const pl::TraceSwitch* tracing = Tracer();
    pl::Config pc;
    pc.detector = pl::WrapDetector(*c.vision->detector);
    if (c.vision->faces) pc.faces = pl::WrapAnalyzer(*c.vision->faces);
    if (c.vision->pose) pc.pose = pl::WrapPose(*c.vision->pose);
    if (c.look_on) {
      const LookDescriber* look = c.vision->GetLookDescriber();
      // Current() each call: the appearance model LoadLook opens later is used at once.
      pc.look = pl::DescribeWith([look] { return look->Current(); });
      pc.look_on = c.look_on;
    }
    // Pose-only frames without a pose model would spend the look tokens
    // that full samples need, for nothing.
    if (!c.vision->pose) pc.look_pose_rate = -1;
    pc.index = c.index;
    pc.camera_link = c.camera_link;
    pc.decoders = c.decoders;
    const bool traced = tracing != nullptr;
    pc.logf = [traced](const std::string& msg) {
      log::Write(traced ? log::Level::kInfo : log::Level::kDebug, "pipeline", {{"msg", msg}});
    };
    if (tracing) {
      pc.trace = tracing->file.write;
      pc.trace_slow = tracing->slow;
      pc.hd_probe = tracing->hd_probe;
      log::Info("per-stage tracing on (TAVREL_TRACE)");
    }
    s->pipeline_ = pl::Pipeline::New(std::move(pc));
    s->queue_ = std::make_unique<pl::Buffered>(*c.engine, 1024);
    s->pipeline_->SetObserver(std::shared_ptr<pl::Observer>(s->queue_.get(), [](pl::Observer*) {}));
    s->pipeline_->Start(std::stop_token{});
    sink = std::make_shared<PipelineSink>(s->pipeline_, c.width, c.height, c.tracking, c.locks, c.gesture);
  }
  if (sink) {
    ManagerConfig mc;
    mc.source = c.source;
    mc.hd_source = c.hd_source;
    mc.hd_grace = c.hd_grace;
    mc.sink = std::move(sink);
    mc.stopped = c.close_camera;
    mc.stall_after = c.stall_after;
    mc.clock = c.clock;
    s->manager_ = std::make_unique<Manager>(std::move(mc));
  }
  return s;
}

Service::~Service() { Close(); }

void Service::Close() {
  std::call_once(close_once_, [&] {
    if (manager_) manager_->Close();
    if (pipeline_) {
      pipeline_->Close();
      // A runner given up on may still hold the pipeline; nothing it does
      // reaches the queue once the service is gone.
      pipeline_->SetObserver(nullptr);
    }
    if (queue_) queue_->Close();  // every queued observation reaches the engine first
  });
}

void Service::Sync(const std::vector<std::string>& dids) {
  if (manager_) manager_->Sync(dids);
}

void Service::Restart(const std::string& did) {
  if (manager_) manager_->Restart(did);
}

void Service::SetLocks(const std::string& did, std::vector<lock::Lock> locks, lock::References refs) {
  if (!pipeline_) return;
  if (auto cam = pipeline_->GetCamera(did)) cam->SetLocks(std::move(locks), std::move(refs));
}

void Service::SetAnimals(const std::string& did, std::vector<std::string> labels) {
  if (!pipeline_) return;
  if (auto cam = pipeline_->GetCamera(did)) cam->SetAnimals(std::move(labels));
}

void Service::Rereference(const std::string& did, const std::string& lock_id) {
  if (!pipeline_) return;
  if (auto cam = pipeline_->GetCamera(did)) cam->Rereference(lock_id);
}

std::function<void()> Service::Watch(const std::string& did, pl::WatchFn fn) {
  if (!pipeline_ || !pipeline_->GetCamera(did)) throw Error(kErrNotAnalysed);
  // The stop function holds the pipeline: it must not outlive it.
  return [pipeline = pipeline_, stop = pipeline_->Watch(did, std::move(fn))] { stop(); };
}

std::vector<lock::Status> Service::LockStatuses(const std::string& did) const {
  if (!pipeline_) return {};
  auto cam = pipeline_->GetCamera(did);
  return cam ? cam->LockStatuses() : std::vector<lock::Status>{};
}

json::Json Service::Status() const {
  if (!manager_)
    return {{"state", "unavailable"}, {"reason", cfg_.unavailable.empty() ? "disabled" : cfg_.unavailable}};
  json::Json st = {{"state", "running"}, {"width", cfg_.width}, {"height", cfg_.height}};
  st["tasks"] = ProcessTasks();
  if (auto mem = platform::ProcessMemoryBytes()) st["memory_bytes"] = *mem;
  st["allocated_bytes"] = platform::AllocatedBytes();
  if (cfg_.vision) {
    st["provider"] = cfg_.vision->provider;
    st["runtime"] = cfg_.vision->runtime;
  }
  std::optional<pl::PipelineStats> ps;
  if (pipeline_) ps = pipeline_->Stats();
  uint64_t analysed = 0;
  json::Json cams = json::Json::array();
  for (const CameraStatus& c : manager_->Status()) {
    json::Json j = {{"did", c.did}, {"state", c.state}, {"frames", c.frames}};
    if (!c.code.empty()) j["code"] = c.code;
    if (!c.codec.empty()) j["codec"] = c.codec;
    const pl::CameraStats* cs = nullptr;
    if (ps)
      if (auto it = ps->cameras.find(c.did); it != ps->cameras.end()) cs = &it->second;
    if (cs != nullptr) {
      analysed += cs->frames_analysed;
      j["mode"] = cs->mode;
      j["analysed"] = cs->frames_analysed;
      j["detected"] = cs->frames_detected;
      j["face_runs"] = cs->face_runs;
      j["tracks"] = cs->tracks;
      j["decoder_restarts"] = cs->decoder.restarts;
      if (cs->decoder.hole_resets != 0) j["hole_resets"] = cs->decoder.hole_resets;
      if (cs->decoder.held_frames != 0) {
        j["held_frames"] = cs->decoder.held_frames;
        j["held_restarts"] = cs->decoder.held_restarts;
        j["held_reopens"] = cs->decoder.held_reopens;
      }
      if (c.hd) {
        const pl::HDStats& h = cs->hd;
        j["hd"] = {{"subscribed", c.hd->subscribed},
                   {"subscriptions", c.hd->subscriptions},
                   {"frames", c.hd->frames},
                   {"subscribe_ms", c.hd->subscribe_ms},
                   {"first_frame_ms", c.hd->first_frame_ms},
                   {"decoding", h.decoding},
                   {"decoder_starts", h.starts},
                   {"width", h.width},
                   {"height", h.height},
                   {"first_decoded_ms", Ms(h.first_frame.max)},
                   {"first_decoded_p50_ms", Ms(h.first_frame.p50)},
                   {"first_decoded_p95_ms", Ms(h.first_frame.p95)},
                   {"gop_frames_max", h.max_gop},
                   {"face_runs_hd", h.face_runs},
                   {"face_runs_sd", h.sd_face_runs},
                   {"eye_px_hd_p50", json::Float32(h.eye_hd[0])},
                   {"eye_px_hd_max", json::Float32(h.eye_hd[1])},
                   {"eye_px_sd_p50", json::Float32(h.eye_sd[0])},
                   {"eye_px_sd_max", json::Float32(h.eye_sd[1])},
                   {"decoded_frames", h.decoder.frames_decoded}};
      }
    }
    cams.push_back(std::move(j));
  }
  st["cameras"] = std::move(cams);
  if (ps) {
    json::Json stages = json::Json::object();
    for (const auto& [name, s] : ps->stages)
      if (s.calls > 0) stages[name] = StageJSON(s);
    st["stages"] = std::move(stages);
    st["degrade_level"] = pipeline_->DegradeLevel();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - created_).count();
    if (secs > 0) st["fps"] = std::floor(double(analysed) / secs * 10) / 10;  // cut, not rounded
    st["dropped_observations"] = queue_->Dropped();
    if (cfg_.alert_latency) {
      const AlertLatency a = cfg_.alert_latency();
      if (a.alert.calls > 0) {
        json::Json j = StageJSON(a.alert);
        j["notify_call_p50_ms"] = Ms(a.notify_call.p50);
        j["notify_call_p95_ms"] = Ms(a.notify_call.p95);
        st["alert_latency"] = std::move(j);
      }
    }
  }
  return st;
}

}  // namespace tavrel::analysis
