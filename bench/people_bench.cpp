// The people stage's kernels: the colour descriptor of a 200 x 400 person
// box (goal 40 us) beside a plain read of the same sampled pixels, and
// back-propagation and retracking over a full board of 512 visits (goal
// 500 us each) beside a copy of that board.
#include <benchmark/benchmark.h>

#include <random>

#include "vision/pipeline/colour.h"
#include "vision/pipeline/people_testing.h"
#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/visit_testing.h"

namespace {

using namespace tavrel;
using namespace tavrel::vision;
using namespace tavrel::vision::pipeline;

img::RGB Frame() {
  img::RGB pic = img::RGB::Black(640, 480);
  std::mt19937 rng(1);
  for (uint8_t& b : pic.mutable_pix()) b = uint8_t(rng());
  return pic;
}

const img::Rect kBox{200, 40, 400, 440};

void BM_DescribeColour(benchmark::State& state) {
  const img::RGB pic = Frame();
  for (auto _ : state) benchmark::DoNotOptimize(DescribeColour(pic, kBox));
}
BENCHMARK(BM_DescribeColour);

// The floor: every fourth pixel of every fourth row of both regions read.
void BM_RegionReadBaseline(benchmark::State& state) {
  const img::RGB pic = Frame();
  const uint8_t* px = pic.pix().data();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (auto [y0, y1, x0, x1] : {std::array<int, 4>{112, 232, 250, 350}, {260, 380, 256, 344}}) {
      for (int y = y0; y < y1; y += 4)
        for (int x = x0; x < x1; x += 4) sum += px[3 * (y * 640 + x)] + px[3 * (y * 640 + x) + 1];
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_RegionReadBaseline);

// A source that never delivers: the camera below never runs.
class NoFrames : public FrameSource {
 public:
  void Start(std::stop_token) override {}
  void Close() override {}
  void Push(decode::Packet) override {}
  decode::Frame NextOr(std::stop_token, std::stop_token) override { return {}; }
  void Recycle(img::RGB&&) override {}
  void Recycle(img::NV12&&) override {}
  void DiscardPending() override {}
  void SetMode(decode::Mode, double) override {}
  std::pair<std::string, uint64_t> SPSInfo() const override { return {}; }
  decode::Stats GetStats() const override { return {}; }
};

class NoDetector : public Detector {
 public:
  std::vector<detect::Object> Detect(const runtime::Context&, const img::RGB&) override { return {}; }
  std::array<runtime::Stats, 4> Stats() const override { return {}; }
};

// A full board: 512 visits of 8 cameras over the last 600 s, a live track
// on cam0 named by face whose colours resemble many of them.
struct Board {
  Board() {
    Config cfg;
    cfg.detector = std::make_shared<NoDetector>();
    cfg.decoders = [](decode::Config) { return std::make_shared<NoFrames>(); };
    p = Pipeline::New(cfg);
    cam = p->AddCamera({.id = "cam0", .codec = "H264"});
    now = 10'000 * kSecNs;
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> angle(0, 0.6);
    for (uint64_t i = 0; i < kMaxVisits; ++i) {
      double end = 10'000 - 600 + double(i) * 600 / kMaxVisits;
      Visit v = Gone("cam" + std::to_string(i % 8), i + 1, end - 20, end, angle(rng));
      CameraTesting::shared(*cam).visits.Put(now, v);
    }
    st.life.started = true;
    st.life.started_at_ns = now - kSecNs;
    st.face.acc = std::make_unique<identify::Accumulator>(identify::Config{}, 0);
    st.face.reported.kind = identify::Kind::kKnown;
    st.face.reported.person_id = "p1";
    st.face.reported.by = "face";
    st.appear.has_entry = true;
    st.appear.entry = st.appear.exit = Box{0.4f, 0.3f, 0.5f, 0.8f};
    st.appear.samples.assign(4, Desc(0.1));
    index = TwoPeople();
  }
  std::unique_ptr<Pipeline> p;
  std::shared_ptr<Camera> cam;
  int64_t now = 0;
  TrackState st;
  std::shared_ptr<const gallery::Index> index;
};

void BM_BackPropagate(benchmark::State& state) {
  Board b;
  for (auto _ : state) CameraTesting::BackPropagate(*b.cam, 999, b.st, b.index.get(), b.now);
}
BENCHMARK(BM_BackPropagate);

void BM_Retrack(benchmark::State& state) {
  Board b;
  b.st.face.reported = {};
  for (auto _ : state) benchmark::DoNotOptimize(CameraTesting::Retrack(*b.cam, 999, b.st, b.index.get(), b.now));
}
BENCHMARK(BM_Retrack);

void BM_BoardSnapshotBaseline(benchmark::State& state) {
  Board b;
  for (auto _ : state) benchmark::DoNotOptimize(CameraTesting::shared(*b.cam).visits.Snapshot());
}
BENCHMARK(BM_BoardSnapshotBaseline);

}  // namespace
