// The vision pipeline in real time: 1, 4 and 8 cameras fed a 640x360 20 fps
// scene through Camera::Push for `seconds` each, with real ffmpeg decoders
// and a real detector on ONNX Runtime; tracking, snapshots and the HD feed
// run, the scene's 1280x720 stream going to PushHD while a camera wants HD
// (and 2 s after, as the analysis service's grace). Then one camera with 0,
// 5 and 20 more people walking in every detection. The body test is on: a
// pose model (rtmpose_t of random_graphs.py, random weights at full cost)
// checks each pending person at most every 200 ms; its random keypoints
// rarely make a body, so people keep it running (the worst case). A plain
// program:
//   build/bench/bench_pipeline [seconds=60] [faces]
// With "faces", a face analyser that costs nothing (one face at the centre
// of every head crop, embedded as the gallery's first person) and a
// gallery of two people turn the face stage and the identity decisions on;
// their stage times are printed per camera-second.
// For each run it prints the CPU-seconds per camera-second (this process
// plus its reaped ffmpeg children), the mode mix and the "track" and
// "frame" stages per frame, and in the same run (a) the detector's session
// alone running the same number of items in the same batch sizes and (b)
// ffmpeg alone decoding the same camera-seconds through the decoder's
// filter graph to -f null, and (c) the pose model's session alone running
// as many items. Goal: pipeline <= 1.15 x (a + b + c).
// The detector graph is yolox_s_scene of bench/models/random_graphs.py: a
// random-weight YOLOX-s at its full cost joined to the test scene's
// colour-keyed detector, so boxes follow the scene's actors.
// Then 1 and 4 cameras with look sampling on, the look describer over the
// random-weight RTMPose-t and DINOv2 ViT-S/14 graphs of the same script:
// the "look" stage per camera-second, and (c) as above with (d) the
// describer alone making the same number of full samples and pose frames of
// a person box in an HD picture. Goal: pipeline <= 1.15 x (a + b + c + d).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "codec/test_streams.h"
#include "random_graph.h"
#include "vision/decode/ffmpeg_args.h"
#include "vision/decode/find_ffmpeg.h"
#include "vision/decode/real_streams_testing.h"
#include "vision/detect/detector.h"
#include "vision/models/catalog.h"
#include "vision/pipeline/look_describer.h"
#include "vision/pipeline/pipeline.h"
#include "vision/pose/estimator.h"
#include "vision/reid/embedder.h"
#include "vision/runtime/session.h"

namespace {

using namespace tavrel;
using namespace tavrel::vision;
using SteadyClock = std::chrono::steady_clock;

constexpr int kFps = 20;  // the scene's
constexpr uint32_t kTicks = 90000 / kFps;

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double Cpu(int who) {
  rusage r{};
  getrusage(who, &r);
  return Seconds(r.ru_utime) + Seconds(r.ru_stime);
}
double CpuAll() { return Cpu(RUSAGE_SELF) + Cpu(RUSAGE_CHILDREN); }

// One minute of the test scene (src/testkit/scene.py) at this size and 20
// fps, H.264 as libx264 makes it. Without the coat: a person standing still
// for ever would keep every camera awake.
decode::testing::Stream Scene(const std::filesystem::path& dir, const std::string& size) {
  const std::string file = (dir / ("scene" + size + ".h264")).string();
  const base::ProcessResult run = base::RunProcess({"/usr/bin/python3", TAVREL_TESTKIT_DIR "/scene.py", "video", file,
                                                    "--size", size, "--fps", "20", "--seconds", "60", "--no-coat"},
                                                   {.limit = std::chrono::minutes(5)});
  if (run.exit_code != 0) throw Error("scene: " + run.err);
  const base::Bytes annexb = codec::testing::ReadFile(file);
  return {"H264", annexb, decode::testing::Packets("H264", annexb)};
}

// Adds `people` persons walking slowly across the picture to every
// detection, in two rows, so the tracking stage holds that many more tracks.
class WithPeople : public pipeline::Detector {
 public:
  WithPeople(std::shared_ptr<pipeline::Detector> inner, int people) : inner_(std::move(inner)), people_(people) {}
  std::vector<detect::Object> Detect(const runtime::Context& ctx, const img::RGB& pic) override {
    std::vector<detect::Object> out = inner_->Detect(ctx, pic);
    const float step = float(calls_.fetch_add(1) % 400);
    for (int i = 0; i < people_; ++i) {
      const float x = float((i % 10) * 62) + step / 20, y = i < 10 ? 20.0f : 190.0f;
      out.push_back({img::Rect{x, y, x + 24, y + 120}, 0.9f, detect::Class::kPerson, "person"});
    }
    return out;
  }
  std::array<runtime::Stats, 4> Stats() const override { return inner_->Stats(); }

 private:
  const std::shared_ptr<pipeline::Detector> inner_;
  const int people_;
  std::atomic<uint64_t> calls_{0};
};

// One camera's HD subscription as the analysis service keeps it: fed while
// wanted and for 2 s after.
struct HDWant {
  std::atomic<bool> on{false};
  std::atomic<int64_t> until_ns{0};
  bool feeding = false;
};

// Counts the describer's calls of each kind.
class CountingLook : public pipeline::LookDescriber {
 public:
  explicit CountingLook(std::shared_ptr<const pipeline::LookDescriber> inner) : inner_(std::move(inner)) {}
  look::Look Describe(const img::RGB& pic, int64_t at_ns, const img::Rect& box) const override {
    ++full;
    return inner_->Describe(pic, at_ns, box);
  }
  std::vector<xcam::KP> Keypoints(const img::RGB& pic, const img::Rect& box) const override {
    ++poses;
    return inner_->Keypoints(pic, box);
  }
  mutable std::atomic<uint64_t> full{0}, poses{0};

 private:
  const std::shared_ptr<const pipeline::LookDescriber> inner_;
};

// One face at the centre of each crop, as person "p1" of Gallery.
class FreeFaces : public pipeline::FaceAnalyzer {
 public:
  face::Thresholds thresholds() const override { return {0.39f, 0.25f, 0.47f, 0.9f, "masked"}; }
  std::vector<face::Face> AnalyzeSelect(const img::RGB& pic, const face::Analyzer::Select& select) override {
    face::Face f;
    float cx = float(pic.w()) / 2, cy = float(pic.h()) / 4;
    f.detection.box = {cx - 8, cy - 8, cx + 8, cy + 8};
    f.quality.score = 0.7f;
    f.quality.eye_distance = 12;
    if (select(f.detection)) f.embedding = {1, 0, 0, 0};
    std::vector<face::Face> out;
    out.push_back(std::move(f));
    return out;
  }
};

std::shared_ptr<const gallery::Index> Gallery() {
  auto idx = std::make_shared<gallery::Index>();
  for (int i = 0; i < 2; ++i) {
    gallery::IndexPerson p;
    p.id = "p" + std::to_string(i + 1);
    std::vector<float> v(4, 0);
    v[size_t(i)] = 1;
    p.face["plain"].Add(v);
    idx->people.push_back(std::move(p));
  }
  return idx;
}

struct Result {
  double cpu = 0;                       // seconds
  std::map<std::string, double> modes;  // share of samples
  runtime::Stats runs;                  // the detector session's, during the run
  runtime::Stats track, frame, pose, look;  // the pipeline's stages
  runtime::Stats face, identify;
  uint64_t full = 0, poses = 0;  // describer calls
  uint64_t hd_starts = 0;        // over the cameras
};

Result RunPipeline(std::shared_ptr<pipeline::Detector> det, detect::Detector& model,
                   std::shared_ptr<pipeline::PoseEstimator> pose, const decode::testing::Stream& scene,
                   const decode::testing::Stream& hd, int cameras, int seconds, bool faces,
                   std::shared_ptr<const pipeline::LookDescriber> describer = nullptr) {
  pipeline::Config cfg;
  cfg.detector = std::move(det);
  cfg.pose = std::move(pose);
  if (faces) {
    cfg.faces = std::make_shared<FreeFaces>();
    cfg.index = [g = Gallery()] { return g; };
  }
  std::shared_ptr<CountingLook> counted;
  if (describer) {
    counted = std::make_shared<CountingLook>(std::move(describer));
    cfg.look = counted;
    cfg.look_on = [] { return true; };
  }
  auto p = pipeline::Pipeline::New(cfg);
  p->Start({});
  std::vector<std::shared_ptr<pipeline::Camera>> cams;
  std::vector<std::unique_ptr<HDWant>> wants;
  for (int c = 0; c < cameras; ++c) {
    HDWant* w = wants.emplace_back(std::make_unique<HDWant>()).get();
    cams.push_back(p->AddCamera(
        {.id = "cam" + std::to_string(c), .codec = "H264", .width = 640, .height = 360, .hd_demand = [w](bool on) {
           if (!on) w->until_ns.store(SteadyClock::now().time_since_epoch().count() + 2'000'000'000);
           w->on.store(on);
         }}));
  }
  const auto runs0 = model.Stats()[1];
  const double cpu0 = CpuAll();
  std::atomic<bool> done{false};
  std::map<std::string, uint64_t> counts;
  uint64_t samples = 0;
  std::jthread sampler([&] {
    while (!done.load()) {
      for (auto& c : cams) ++counts[std::string(pipeline::ModeName(c->mode()))];
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const size_t n = scene.packets.size(), hd_n = hd.packets.size();
  const auto start = SteadyClock::now();
  for (int64_t i = 0; i < int64_t(seconds) * kFps; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kFps));
    const int64_t now = SteadyClock::now().time_since_epoch().count();
    for (int c = 0; c < cameras; ++c) {
      // Cameras run the same scene 7 frames apart, continuing their clock
      // across loops; a loop starts on the scene's first (key) picture.
      const decode::Packet& pk = scene.packets[size_t(i + c * 7) % n];
      pipeline::Camera& cam = *cams[size_t(c)];
      cam.Push("H264", pk.data, uint32_t(i) * kTicks, pk.keyframe);
      HDWant& w = *wants[size_t(c)];
      const bool feed = w.on.load() || now < w.until_ns.load();
      if (feed) {
        const decode::Packet& hk = hd.packets[size_t(i + c * 7) % hd_n];
        cam.PushHD("H264", hk.data, uint32_t(i) * kTicks, hk.keyframe);
      } else if (w.feeding) {
        cam.HDReleased();
      }
      w.feeding = feed;
    }
  }
  done.store(true);
  sampler.join();
  const pipeline::PipelineStats stats = p->Stats();
  p->Close();  // decoders closed, ffmpeg reaped
  Result r;
  r.cpu = CpuAll() - cpu0;
  r.track = stats.stages.at("track");
  r.frame = stats.stages.at("frame");
  r.pose = stats.stages.at("pose");
  r.look = stats.stages.at("look");
  if (counted) r.full = counted->full.load(), r.poses = counted->poses.load();
  r.face = stats.stages.at("face");
  r.identify = stats.stages.at("identify");
  for (const auto& [id, cs] : stats.cameras) r.hd_starts += cs.hd.starts;
  const auto runs1 = model.Stats()[1];
  r.runs.calls = runs1.calls - runs0.calls;
  r.runs.items = runs1.items - runs0.items;
  for (auto& [m, k] : counts) r.modes[m] = double(k) / double(samples * uint64_t(cameras));
  return r;
}

// (a): the same number of runs and items on a session of its own.
double SessionAlone(runtime::Runtime& rt, const std::string& model, const runtime::Stats& runs) {
  if (runs.calls == 0) return 0;
  auto s = runtime::NewSession(rt, model);
  const double cpu0 = Cpu(RUSAGE_SELF);
  uint64_t left = runs.items;
  for (uint64_t i = 0; i < runs.calls; ++i) {
    const int64_t batch = int64_t(left / (runs.calls - i));
    left -= uint64_t(batch);
    const std::vector<int64_t> shape = {batch, 3, 640, 640};
    const std::vector<float> zeros(size_t(batch) * 3 * 640 * 640, 0.5f);
    s->Run({runtime::TensorRef(shape, zeros)});
  }
  return Cpu(RUSAGE_SELF) - cpu0;
}

// (c): as many pose items, one per run, on a session of its own.
double PoseAlone(runtime::Runtime& rt, const std::string& model, uint64_t items) {
  if (items == 0) return 0;
  auto s = runtime::NewSession(rt, model, {.provider = "cpu"});
  const std::vector<int64_t> shape = {1, 3, 256, 192};
  const std::vector<float> zeros(3 * 256 * 192, 0.5f);
  const double cpu0 = Cpu(RUSAGE_SELF);
  for (uint64_t i = 0; i < items; ++i) s->Run({runtime::TensorRef(shape, zeros)});
  return Cpu(RUSAGE_SELF) - cpu0;
}

// (d): the describer alone, the same calls on a standing person of an HD
// picture.
double LookAlone(const pipeline::LookDescriber& d, const Result& r) {
  base::Bytes pix(1280 * 720 * 3);
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = uint8_t(i * 2654435761u >> 24);
  const img::RGB pic = *img::RGB::FromPixels(1280, 720, std::move(pix));
  const img::Rect box{560, 200, 680, 560};
  const double cpu0 = Cpu(RUSAGE_SELF);
  for (uint64_t i = 0; i < r.full; ++i) d.Describe(pic, int64_t(i), box);
  for (uint64_t i = 0; i < r.poses; ++i) d.Keypoints(pic, box);
  return Cpu(RUSAGE_SELF) - cpu0;
}

// (b): the decoder's filter graph to -f null, one ffmpeg per camera at once.
double FFmpegAlone(const decode::testing::Stream& scene, int cameras, int seconds) {
  std::vector<std::string> argv = decode::FFmpegArgs({.program = decode::FindFFmpeg(""),
                                                      .codec = "H264",
                                                      .hw = "none",
                                                      .pix_fmt = "rgb24",
                                                      .width = 640,
                                                      .height = 360});
  for (auto& a : argv) {
    if (a == "rawvideo" || a == "framecrc") a = "null";
    if (a == "pipe:1" || a == "pipe:2") a = "-";
  }
  base::Bytes input;
  for (int loop = 0; loop * 60 < seconds; ++loop) input.insert(input.end(), scene.annexb.begin(), scene.annexb.end());
  const double cpu0 = Cpu(RUSAGE_CHILDREN);
  std::vector<std::jthread> runs;
  for (int c = 0; c < cameras; ++c) {
    runs.emplace_back([&] { base::RunProcess(argv, {.input = &input, .limit = std::chrono::minutes(10)}); });
  }
  runs.clear();
  // The scene is a whole minute; count only the camera-seconds fed above.
  const double minutes = double(((seconds + 59) / 60) * 60);
  return (Cpu(RUSAGE_CHILDREN) - cpu0) * double(seconds) / minutes;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const bool faces = argc > 2 && std::string(argv[2]) == "faces";
  const char* env = std::getenv("TAVREL_ORT_LIB");
  auto& rt = runtime::Load(env && *env ? env : TAVREL_BENCH_ORT_LIB);
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-pipeline-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto asset = models::Lookup("yolox_s");
  const std::string model = (dir / asset->file).string();
  if (!bench::MakeRandomGraph("yolox_s_scene", model)) return 1;
  for (const char* asset : {"rtmpose_t", "dinov2_s"}) {
    if (!bench::MakeRandomGraph(asset, (dir / models::Lookup(asset)->file).string())) return 1;
  }
  auto est = pose::New(rt, dir.string(), "", "cpu", "");
  auto emb = reid::New(rt, dir.string(), "", "cpu", "");
  const auto describer = pipeline::DescribeWith([&] { return look::Describer{emb.get(), est.get()}; });
  auto d = detect::New(rt, model);
  auto det = pipeline::WrapDetector(*d);
  const std::string pose_model = (dir / models::Lookup("rtmpose_t")->file).string();
  auto pose = pipeline::WrapPose(*est);
  const auto scene = Scene(dir, "640x360");
  const auto hd = Scene(dir, "1280x720");
  std::printf("scene: %zu packets, detector provider %s, %u hardware threads, %d s per run\n", scene.packets.size(),
              d->provider().c_str(), std::thread::hardware_concurrency(), seconds);
  auto report = [&](const char* what, int cameras, const Result& r) {
    const double a = SessionAlone(rt, model, r.runs);
    const double b = FFmpegAlone(scene, cameras, seconds);
    const double c = PoseAlone(rt, pose_model, r.pose.calls);
    const double camsec = double(cameras) * seconds;
    std::printf(
        "%s: pipeline %.4f CPU-s per camera-second; (a) session alone %.4f (%llu runs, %llu items), "
        "(b) ffmpeg alone %.4f, (c) pose alone %.4f; ratio %.2f x (a + b + c) (goal <= 1.15)\n",
        what, r.cpu / camsec, a / camsec, (unsigned long long)r.runs.calls, (unsigned long long)r.runs.items,
        b / camsec, c / camsec, r.cpu / (a + b + c));
    auto us = [](std::chrono::nanoseconds d) { return double(d.count()) / 1e3; };
    std::printf(
        "  per frame: track mean %.1f us p50 %.1f p95 %.1f (%llu frames); frame mean %.1f us p50 %.1f p95 %.1f "
        "(%llu frames); HD starts %llu\n",
        us(r.track.Mean()), us(r.track.p50), us(r.track.p95), (unsigned long long)r.track.calls, us(r.frame.Mean()),
        us(r.frame.p50), us(r.frame.p95), (unsigned long long)r.frame.calls, (unsigned long long)r.hd_starts);
    std::printf("  pose: %.2f runs per camera-second, mean %.1f us p95 %.1f\n", double(r.pose.calls) / camsec,
                us(r.pose.Mean()), us(r.pose.p95));
    if (faces) {
      auto total_us = [&](const runtime::Stats& s) {
        return double(s.Mean().count()) * double(s.calls) / 1e3 / camsec;
      };
      std::printf("  face %.1f us per camera-second (%llu runs), identify %.1f us per camera-second (%llu decisions)\n",
                  total_us(r.face), (unsigned long long)r.face.calls, total_us(r.identify),
                  (unsigned long long)r.identify.calls);
    }
    std::printf("  modes:");
    for (auto& [m, share] : r.modes) std::printf(" %s %.0f %%", m.c_str(), 100 * share);
    std::printf("\n");
  };
  for (int cameras : {1, 4, 8}) {
    const std::string what = std::to_string(cameras) + " camera(s)";
    report(what.c_str(), cameras, RunPipeline(det, *d, pose, scene, hd, cameras, seconds, faces));
  }
  for (int people : {0, 5, 20}) {
    const std::string what = "1 camera, " + std::to_string(people) + " more tracks";
    report(what.c_str(), 1,
           RunPipeline(std::make_shared<WithPeople>(det, people), *d, pose, scene, hd, 1, seconds, faces));
  }
  for (int cameras : {1, 4}) {
    const std::string what = std::to_string(cameras) + " camera(s), look sampling on";
    const Result r = RunPipeline(det, *d, pose, scene, hd, cameras, seconds, faces, describer);
    const double a = SessionAlone(rt, model, r.runs);
    const double b = FFmpegAlone(scene, cameras, seconds);
    const double c = PoseAlone(rt, pose_model, r.pose.calls) + LookAlone(*describer, r);
    const double camsec = double(cameras) * seconds;
    std::printf(
        "%s: pipeline %.4f CPU-s per camera-second; (a) %.4f, (b) %.4f, (c + d) pose and describer alone %.4f; "
        "ratio %.2f x (a + b + c + d) (goal <= 1.15)\n",
        what.c_str(), r.cpu / camsec, a / camsec, b / camsec, c / camsec, r.cpu / (a + b + c));
    std::printf(
        "  look: %.2f calls per camera-second (%llu samples, %llu pose frames), mean %.2f ms p95 %.2f, "
        "%.1f ms per camera-second\n",
        double(r.look.calls) / camsec, (unsigned long long)r.full, (unsigned long long)r.poses,
        double(r.look.Mean().count()) / 1e6, double(r.look.p95.count()) / 1e6,
        double(r.look.total.count()) / 1e6 / camsec);
  }
  est->Close();
  emb->Close();
  d->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
