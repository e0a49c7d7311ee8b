// The guided vision adapter's own work per frame (People and ObserveFor:
// signatures, the crop and its NV12 conversion, masking, photometry, the
// head crop) beside the model sessions' own run time on the same frame
// (SCRFD-10g's 640 canvas on HD head regions, RTMPose-t on the crop; see
// main for SD head regions), on full-size
// random-weight graphs (bench/models/random_graphs.py). A 640 x 360 SD frame,
// with and without a 1920 x 1080 NV12 HD frame, 1 to 5 persons. Goal: our
// work <= 0.25 x the sessions' run, and the frame well under the 200 ms
// pacing. A plain program:
//   build/bench/bench_guided_adapter [frames]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "random_graph.h"
#include "vision/face/analyzer.h"
#include "vision/face/embedder.h"
#include "vision/face/quality.h"
#include "vision/guided/analyze.h"
#include "vision/guided/analyze_testing.h"
#include "vision/guided/faces.h"
#include "vision/guided/faces_testing.h"
#include "vision/models/catalog.h"
#include "vision/pose/estimator.h"
#include "vision/runtime/runtime.h"

namespace {

using namespace tavrel;
using namespace tavrel::guided;
using Clock = std::chrono::steady_clock;

volatile size_t benchmark_sink = 0;

double Ms(vision::runtime::Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Mean ms of f over n calls.
double TimeMs(int n, const std::function<void()>& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

bool Make(const std::filesystem::path& dir, const std::string& arch, const std::string& asset) {
  return bench::MakeRandomGraph(arch, dir / vision::models::Lookup(asset)->file);
}

// The followed person in the middle, the others beside and one overlapping
// it, all of score 0.9.
Shot MakeShot(int persons, bool hd) {
  std::vector<Person> ps = {{{250, 40, 370, 340}, 0.9f, 1, ""}};
  const img::Rect others[] = {{340, 60, 440, 330}, {40, 50, 150, 330}, {470, 80, 560, 320}, {150, 120, 220, 300}};
  for (int i = 1; i < persons; ++i) ps.push_back({others[i - 1], 0.9f, uint64_t(i + 1), ""});
  std::vector<testing::Figure> figs;
  for (const Person& p : ps) figs.push_back({p.box, {200, 60, 60}, {60, 80, 190}});
  Shot s;
  s.at_ms = 1;
  s.sd = testing::Share(testing::Scene(640, 360, figs));
  if (hd) {
    for (auto& f : figs) f.box = f.box.Scale(3, 3);
    s.hd = testing::Share(testing::SceneNv12(1920, 1080, figs));
  }
  s.persons = std::move(ps);
  return s;
}

// No model work at all: the adapter alone.
class NoFaces final : public FaceFinder {
 public:
  std::vector<Face> Find(const img::RGB& pic) override {
    benchmark_sink = pic.pix().size();
    return {};
  }
};
class NoPose final : public PoseEstimator {
 public:
  Keypoints Estimate(const img::RGB& pic, const img::Rect&) override {
    benchmark_sink = pic.pix().size();
    return {};
  }
};

double Frame(const Vision& v, const Shot& s) {
  const std::vector<Seen> seen = v.People(s);
  const FrameObs o = v.ObserveFor(seen, s, 0, false, true, true);
  return o.luma;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 20;
  const char* env = std::getenv("TAVREL_ORT_LIB");
  auto& rt = vision::runtime::Load(env && *env ? env : TAVREL_BENCH_ORT_LIB);
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-guided-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (!Make(dir, "scrfd_10g", "scrfd_10g") || !Make(dir, "rtmpose_t", "rtmpose_t") ||
      !Make(dir, "ir101", "adaface_ir101")) {
    return 1;
  }
  auto det = vision::face::OpenDetector(rt, dir.string(), "scrfd_10g", {.provider = "cpu"});
  auto emb = vision::face::NewEmbedder(rt, dir.string(), "cpu", "", false, false, vision::face::SpecByName(""));
  auto est = vision::pose::New(rt, dir.string(), "", "cpu", "");
  std::filesystem::remove_all(dir);
  vision::face::Analyzer analyzer(*det, *emb);
  const Vision models{std::make_shared<AnalyzerFaces>(analyzer), std::make_shared<ModelPose>(*est), EmbedOf(analyzer)};
  const Vision bare{std::make_shared<NoFaces>(), std::make_shared<NoPose>(), {}};
  std::printf("%u hardware threads, %d frames each\n", std::thread::hardware_concurrency(), frames);

  {
    // Where the rest of an SD frame goes: the finder on one head region. Head
    // regions up to 400 px run on SCRFD's 320 canvas, whose session reports
    // no figures (the detector's Stats are the 640 canvas's); so the SD rows
    // below count RTMPose-t alone as the sessions' run, an upper bound of
    // our share.
    const Shot s = MakeShot(1, false);
    const img::RGB head = s.sd->Crop(vision::face::HeadRegion(s.persons[0].box));
    const auto d0 = det->Stats();
    size_t found = 0;
    const double find = TimeMs(frames, [&] { found = models.faces->Find(head).size(); });
    const auto d1 = det->Stats();
    std::printf("Find on a %lldx%lld SD head region: %.2f ms, %zu faces kept (640-canvas session %.2f ms of it)\n",
                (long long)head.w(), (long long)head.h(), find, found, Ms(d1.total - d0.total) / frames);
  }
  for (bool hd : {false, true}) {
    for (int persons = 1; persons <= 5; ++persons) {
      const Shot s = MakeShot(persons, hd);
      benchmark_sink = size_t(Frame(models, s));  // warm-up
      const auto d0 = det->Stats();
      const auto p0 = est->SessionStats();
      const double frame = TimeMs(frames, [&] { benchmark_sink = size_t(Frame(models, s)); });
      const auto d1 = det->Stats();
      const auto p1 = est->SessionStats();
      const double sessions = (Ms(d1.total - d0.total) + Ms(p1.total - p0.total)) / frames;
      const double ours = TimeMs(frames * 5, [&] { benchmark_sink = size_t(Frame(bare, s)); });
      std::printf(
          "%s, %d person%s: our work %.3f ms = %.3f x the sessions' run %.2f ms (goal <= 0.25); whole frame %.2f ms "
          "(pacing 200 ms)\n",
          hd ? "SD + HD 1920x1080 NV12" : "SD 640x360 only", persons, persons > 1 ? "s" : "", ours, ours / sessions,
          sessions, frame);
    }
  }
  return 0;
}
