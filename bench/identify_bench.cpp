// Identity matching on one core, each figure beside numpy (float64 matrix
// products through its BLAS, one thread) in the same run:
// - identify::Accumulator::Decide for 50 people x 24 prototypes x 2 variants
//   and 16 faces of 512 values, beside numpy's cosines and top-3 means of the
//   same data (goal <= 1.5x numpy);
// - the gallery's Index fast path (goal <= 50 ns) and a snapshot rebuild of
//   50 people (goal <= 20 ms);
// - the thresholds' pairwise comparison at 50 and 200 people beside numpy's
//   pairwise product (goal <= 2x), and the whole RebuildThresholds;
// - how long a 10 MiB AddSample holds the write lock, as another writer sees
//   it, beside sealing and writing the same file alone.
// A plain program: build/bench/bench_identify.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/ids.h"
#include "vision/gallery/candidates.h"
#include "vision/gallery/cosine/numpy_testing.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/prototypes.h"
#include "vision/gallery/store.h"
#include "vision/identify/accumulator.h"

namespace {

namespace fs = std::filesystem;
namespace gallery = tavrel::gallery;
namespace identify = tavrel::identify;
using Clock = std::chrono::steady_clock;
using gallery::Matrix;

constexpr size_t kDim = 512, kPeople = 50, kProtos = 24, kFaces = 16;

std::mt19937 rng(61);
std::normal_distribution<float> normal;

std::vector<float> Random() {
  std::vector<float> v(kDim);
  for (auto& x : v) x = normal(rng);
  return v;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double MedianMs(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(Ms(Clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

class BenchExtractor : public gallery::Extractor {
 public:
  gallery::Extraction Extract(std::stop_token, const gallery::Modality&, const tavrel::base::Bytes&) override {
    return {};
  }
  gallery::ModelTag Model(const gallery::Modality& m) override {
    return m == "face" ? gallery::ModelTag{"arcface", "1"} : gallery::ModelTag{"osnet", "1"};
  }
};

// numpy's timing and answer: the script sets `t` (ms) and `r` (values).
std::vector<double> NumpyTimed(const std::string& body, const std::vector<Matrix>& m) {
  return gallery::Numpy(
      "import time\n" + body + "\nout = np.concatenate([[t], np.asarray(r, dtype=np.float64).ravel()])", m,
      std::chrono::minutes(10));
}

const char* kNumpyMedian =
    "def median(f, runs):\n"
    "    ts = []\n"
    "    for _ in range(runs):\n"
    "        t0 = time.perf_counter(); r = f(); ts.append((time.perf_counter() - t0) * 1e3)\n"
    "    return sorted(ts)[len(ts) // 2], r\n";

void BenchDecide() {
  gallery::Index index;
  Matrix plain, masked, faces_plain, faces_masked;
  for (size_t p = 0; p < kPeople; ++p) {
    gallery::IndexPerson& person = index.people.emplace_back();
    person.id = "per_" + std::to_string(p);
    for (size_t k = 0; k < kProtos; ++k) {
      plain.push_back(Random());
      masked.push_back(Random());
      person.face["plain"].Add(plain.back());
      person.face["masked"].Add(masked.back());
    }
  }
  identify::Accumulator acc(identify::Config{}, 0);
  for (size_t i = 0; i < kFaces; ++i) {
    bool is_masked = i % 2 == 1;
    std::vector<float> f = Random();
    const auto& like = (is_masked ? masked : plain)[3];  // most like person 0
    for (size_t k = 0; k < kDim; ++k) f[k] += 0.5f * like[k];
    (is_masked ? faces_masked : faces_plain).push_back(f);
    acc.AddFace({0, f, is_masked, 1});
  }
  identify::Result r;
  acc.Decide(&index, 0);
  const double ours = MedianMs(200, [&] { r = acc.Decide(&index, 0); });
  auto np = NumpyTimed(std::string(kNumpyMedian) +
                           "P = m[0].astype(np.float64); P /= np.linalg.norm(P, axis=1)[:, None]\n"
                           "M = m[1].astype(np.float64); M /= np.linalg.norm(M, axis=1)[:, None]\n"
                           "def decide():\n"
                           "    fp = m[2].astype(np.float64); fp /= np.linalg.norm(fp, axis=1)[:, None]\n"
                           "    fm = m[3].astype(np.float64); fm /= np.linalg.norm(fm, axis=1)[:, None]\n"
                           "    s = np.concatenate([(fp @ P.T).reshape(len(fp), 50, 24).max(2),\n"
                           "                        (fm @ M.T).reshape(len(fm), 50, 24).max(2)])\n"
                           "    top = -np.partition(-s, 2, axis=0)[:3]\n"
                           "    return -np.sort(-top.mean(0))[:2]\n"
                           "t, r = median(decide, 200)",
                       {plain, masked, faces_plain, faces_masked});
  std::printf("Decide, 50 people x 24 x 2 variants, 16 faces of 512: %.3f ms; numpy %.3f ms: %.2fx (goal <= 1.5x)\n",
              ours, np[0], ours / np[0]);
  std::printf("  best %.7f second %.7f; numpy %.7f %.7f\n", r.face, r.second, np[1], np[2]);
}

// A gallery of people with face samples stored as the job runner will,
// rows written directly (no sample files: matching never reads them).
std::unique_ptr<gallery::Store> Gallery(const fs::path& dir, BenchExtractor& ext, size_t people, bool masked) {
  fs::remove_all(dir);
  gallery::StoreOptions o;
  o.extractor = &ext;
  auto s = gallery::Store::Open(dir, tavrel::base::Bytes(32, 7), o);
  const gallery::ModelTag model = ext.Model("face");
  std::vector<std::string> ids;
  for (size_t p = 0; p < people; ++p) {
    std::string person = s->CreatePerson("Person " + std::to_string(p), true).id;
    ids.push_back(person);
    s->Update([&](gallery::Wtx& tx) {
      for (size_t k = 0; k < kProtos; ++k) {
        std::string smp = tavrel::base::NewId("smp_");
        tx.Exec(
            "INSERT INTO samples (id, person_id, type, source, origin, status, content_mac, blob, size, created_at, "
            "model_name, model_version) VALUES (?, ?, 'face', 'phone', 'user', 'accepted', x'00', '', 1, 1, ?, ?)",
            smp, person, model.name, model.version);
        std::map<std::string, std::vector<float>> v{{"plain", Random()}};
        if (masked) v["masked"] = Random();
        s->StoreEmbeddings(tx, smp, model, &v);
      }
      s->RebuildPrototypes(tx, person, model);
    });
  }
  s->Update([&](gallery::Wtx& tx) { s->RebuildThresholds(tx, model, {}); });
  return s;
}

void BenchIndex(const fs::path& root) {
  BenchExtractor ext;
  auto s = Gallery(root / "index50", ext, kPeople, true);
  s->Index();
  constexpr int kCalls = 2'000'000;
  auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto index = s->Index();
    asm volatile("" : : "r"(index.get()) : "memory");
  }
  const double fast_ns = Ms(Clock::now() - t0) * 1e6 / kCalls;
  std::atomic<std::shared_ptr<const int>> bare{std::make_shared<const int>(1)};
  t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto p = bare.load();
    asm volatile("" : : "r"(p.get()) : "memory");
  }
  const double bare_ns = Ms(Clock::now() - t0) * 1e6 / kCalls;
  gallery::Extractor& e = ext;
  t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    gallery::ModelTag f = e.Model("face"), b = e.Model("body");
    asm volatile("" : : "r"(f.name.data()), "r"(b.name.data()) : "memory");
  }
  const double tags_ns = Ms(Clock::now() - t0) * 1e6 / kCalls;
  std::printf(
      "Index fast path: %.1f ns (goal <= 50 ns); of which a bare atomic shared_ptr load %.1f ns and the extractor's "
      "two model tags %.1f ns\n",
      fast_ns, bare_ns, tags_ns);
  const double rebuild = MedianMs(20, [&] {
    s->Update([](gallery::Wtx& tx) { tx.MarkDirty(); });
    s->Index();
  });
  const double dirty = MedianMs(20, [&] { s->Update([](gallery::Wtx& tx) { tx.MarkDirty(); }); });
  std::printf("snapshot rebuild, 50 people x 24 x 2 variants of 512: %.2f ms (goal <= 20 ms)\n", rebuild - dirty);
}

void BenchThresholds(const fs::path& root) {
  for (size_t people : {size_t(50), size_t(200)}) {
    BenchExtractor ext;
    auto s = Gallery(root / ("thr" + std::to_string(people)), ext, people, false);
    const gallery::ModelTag model = ext.Model("face");
    std::unordered_map<std::string, gallery::VectorSet> protos = [&] {
      gallery::Reader r = s->Read();
      return gallery::LoadPrototypes(*r, s->keys(), "plain", model);
    }();
    std::vector<const gallery::VectorSet*> sets;
    Matrix all;
    for (const auto& [id, set] : protos) {
      sets.push_back(&set);
      for (size_t k = 0; k < set.size(); ++k) all.emplace_back(set[k].begin(), set[k].end());
    }
    std::vector<float> pair;
    const double ours = MedianMs(5, [&] { pair = gallery::PairwiseBest(sets); });
    auto np = NumpyTimed(std::string(kNumpyMedian) +
                             "A = m[0].astype(np.float64); A /= np.linalg.norm(A, axis=1)[:, None]\n"
                             "n = len(A) // 24\n"
                             "def pairs():\n"
                             "    c = (A @ A.T).reshape(n, 24, n, 24).max(axis=(1, 3)); np.fill_diagonal(c, -1)\n"
                             "    return c\n"
                             "t, r = median(pairs, 5)",
                         {all});
    double worst = 0;
    for (size_t i = 0; i < pair.size(); ++i) worst = std::max(worst, std::abs(pair[i] - np[1 + i]));
    const double whole = MedianMs(3, [&] { s->Update([&](gallery::Wtx& tx) { s->RebuildThresholds(tx, model, {}); }); });
    std::printf(
        "thresholds' pairwise comparison, %zu people x 24 of 512: %.2f ms; numpy %.2f ms: %.2fx (goal <= 2x); "
        "largest difference %.2g\n  whole RebuildThresholds (reads, opens, compares, writes nothing): %.2f ms\n",
        people, ours, np[0], ours / np[0], worst, whole);
  }
}

void BenchAddSample(const fs::path& root) {
  auto s = gallery::Store::Open(root / "add", tavrel::base::Bytes(32, 7));
  std::string person = s->CreatePerson("Ann", true).id;
  tavrel::base::Bytes bytes(gallery::kMaxSampleBytes);
  for (auto& b : bytes) b = uint8_t(rng());
  std::vector<double> held, alone;
  for (int run = 0; run < 5; ++run) {
    std::atomic<bool> stop{false};
    double worst = 0;
    std::thread probe([&] {
      while (!stop) {
        auto t0 = Clock::now();
        s->Update([](gallery::Wtx&) {});
        worst = std::max(worst, Ms(Clock::now() - t0));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s->AddSample(person, "face", bytes, "phone", "");
    stop = true;
    probe.join();
    held.push_back(worst);
    auto t0 = Clock::now();
    std::string name = s->blobs().Write(s->keys().blob(), bytes, {gallery::labels::kSampleFile, "smp_x", "original"});
    alone.push_back(Ms(Clock::now() - t0));
    s->blobs().Remove(name);
  }
  std::sort(held.begin(), held.end());
  std::sort(alone.begin(), alone.end());
  std::printf(
      "10 MiB AddSample: another writer waits at most %.1f ms (median of 5); sealing and writing the file alone "
      "%.1f ms\n",
      held[2], alone[2]);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // numpy on one core like the code it is compared with.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  ::setenv("OMP_NUM_THREADS", "1", 1);
  ::setenv("MKL_NUM_THREADS", "1", 1);
  const fs::path root = fs::temp_directory_path() / ("tavrel-bench-identify-" + std::to_string(::getpid()));
  BenchDecide();
  BenchIndex(root);
  BenchThresholds(root);
  BenchAddSample(root);
  fs::remove_all(root);
  return 0;
}
