// Unknown-face clustering on one core: a pass over 5,000 stored faces in 300
// clusters placing 500 new faces of 512 values (450 near a cluster, 50
// new strangers), each figure beside its peer from the same run:
// - the matching (the similarity search of every face) beside numpy doing
//   the same placement with one float64 matrix-vector product per face,
//   which must place the same faces in the same clusters (goal <= 2x numpy);
// - the reload (read, unseal and decode of the 5,000 rows; goal <= 50 ms)
//   beside the bare select and the bare unseal of the same rows;
// - how long the pass holds the clusters' lock, which the review API's
//   reads wait for (goal <= the matching time), beside how long it holds the
//   writer's lock (reload, matching and the rows' commit), and the whole
//   pass.
// A plain program; run it by hand: build/bench/bench_unknown.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "checkin/labels.h"
#include "store/store.h"
#include "store/unknown_faces.h"
#include "vision/gallery/cosine/numpy_testing.h"
#include "worker/checkin/checkin_state.h"
#include "worker/unknown/unknown_clusters.h"
#include "worker/unknown/unknown_testing.h"
#include "worker/unknown/unknown_vec.h"

using namespace tavrel;
using namespace tavrel::worker;
namespace fs = std::filesystem;

namespace {

constexpr size_t kDim = 512;
constexpr size_t kClusters = 300;
constexpr size_t kStored = 5000;
constexpr size_t kNew = 500;
constexpr size_t kNovel = 50;
constexpr int kRuns = 5;

std::mt19937 rng(7);

std::vector<float> Random() {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(kDim);
  for (auto& x : v) x = n(rng);
  return v;
}
// A face of the stranger at centre: the centre plus as much noise.
std::vector<float> Near(const std::vector<float>& centre) {
  std::vector<float> v = Random();
  for (size_t i = 0; i < kDim; ++i) v[i] = centre[i] + 0.8f * v[i];
  return v;
}

std::string Id(const char* prefix, size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%016zx", prefix, n);
  return buf;
}

template <typename F>
double Ms(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  ::setenv("OMP_NUM_THREADS", "1", 1);
  ::setenv("MKL_NUM_THREADS", "1", 1);
  const fs::path root = fs::temp_directory_path() / ("tavrel-bench-unknown-" + std::to_string(::getpid()));
  const fs::path data = root / "data";
  {
    auto store = store::Store::Open(data);
    base::FakeClock clock;
    CheckinState checkin(*store);
    testing::ComEmbed embed;
    UnknownClusters clusters(UnknownClustersOptions{.store = store.get(),
                                                    .clock = &clock,
                                                    .data_dir = data,
                                                    .checkin = &checkin,
                                                    .embed = [&] { return FaceEmbedder(embed.Hook(), nullptr); },
                                                    .join = {},
                                                    .before_place = {},
                                                    .before_store = {}});
    const int64_t now = clock.NowMs();

    // The stored faces, sealed as a pass seals them, and each cluster's sum
    // in the load's order.
    std::vector<std::vector<float>> centres(kClusters);
    for (auto& c : centres) c = Random();
    std::vector<store::UnknownFace> rows;
    std::map<std::string, std::vector<float>> sums;
    for (size_t i = 0; i < kStored; ++i) {
      const size_t j = i % kClusters;
      const std::vector<float> v = Near(centres[j]);
      const std::string event = Id("evt_", 1'000'000 + i);
      const std::string cluster = Id("unk_", j);
      rows.push_back({event, cluster, checkin.Seal(checkin::kLabelUnknownEmbedding, event, EncodeVec(v)),
                      now - 7'200'000 + int64_t(i)});
      auto& s = sums.try_emplace(cluster, kDim, 0.0f).first->second;
      for (size_t k = 0; k < kDim; ++k) s[k] += v[k];
    }
    // The new faces, oldest first, as events with crops carrying them.
    gallery::Matrix faces;
    for (size_t k = 0; k < kNew; ++k) {
      faces.push_back(k % (kNew / kNovel) == 0 ? Random() : Near(centres[rng() % kClusters]));
      const int64_t end = now - 3'600'000 + int64_t(k) * 1000;
      testing::PutTrack(*store, data,
                        {.n = 1 + k, .start_ms = end - 500, .end_ms = end, .crop = testing::VecCrop(faces.back())});
    }
    const auto reset = [&] {
      store::PruneUnknownFaces(*store, 0);
      for (const auto& row : rows) store::PutUnknownFace(*store, row);
      clusters.DropUnknown();
    };

    reset();
    std::vector<double> reload, unseal, select;
    for (int i = 0; i < 20; ++i) {
      reload.push_back(Ms([&] {
        clusters.DropUnknown();
        clusters.Members("unk_ffffffffffffffff");
      }));
      select.push_back(Ms([&] {
        if (store::UnknownFaces(*store).size() != kStored) std::abort();
      }));
      unseal.push_back(Ms([&] {
        for (const auto& row : rows) {
          if (checkin.Unseal(checkin::kLabelUnknownEmbedding, row.event_id, row.embedding).empty()) std::abort();
        }
      }));
    }

    std::vector<double> pass, held, write, match, load;
    std::vector<std::string> ours;
    for (int run = 0; run < kRuns; ++run) {
      reset();
      pass.push_back(Ms([&] { clusters.Tick(); }));
      const auto f = clusters.LastPass();
      if (f.placed != int64_t(kNew)) std::abort();
      held.push_back(double(f.held_us) / 1000);
      write.push_back(double(f.write_us) / 1000);
      match.push_back(double(f.match_us) / 1000);
      load.push_back(double(f.load_us) / 1000);
      if (run == 0) {
        std::map<std::string, std::string> by_event;
        for (const auto& row : store::UnknownFaces(*store)) by_event[row.event_id] = row.cluster_id;
        for (size_t k = 0; k < kNew; ++k) ours.push_back(by_event[testing::EventID(1 + k)]);
      }
    }

    // numpy's placement of the same faces over the same sums (in id order,
    // so that a tie would go to the same cluster).
    gallery::Matrix sum_rows;
    std::vector<std::string> ids;
    for (const auto& [id, s] : sums) {
      ids.push_back(id);
      sum_rows.push_back(s);
    }
    const std::vector<double> np = gallery::Numpy(
        "import time\n"
        "S0 = m[0]; F = m[1]\n"
        "def cen(s):\n"
        "    s64 = s.astype(np.float64); nn = np.sqrt(s64 @ s64)\n"
        "    return (s * np.float32(1.0 / nn)).astype(np.float64) if nn > 0 else np.zeros(len(s))\n"
        "def place():\n"
        "    S = [r.copy() for r in S0]; n = len(S)\n"
        "    C = np.zeros((n + len(F), F.shape[1])); Cn = np.zeros(n + len(F))\n"
        "    for j in range(n): C[j] = cen(S[j]); Cn[j] = np.sqrt(C[j] @ C[j])\n"
        "    out = []\n"
        "    for v in F:\n"
        "        v64 = v.astype(np.float64)\n"
        "        sims = (C[:n] @ v64) / (Cn[:n] * np.sqrt(v64 @ v64))\n"
        "        j = int(np.argmax(sims))\n"
        "        if sims[j] < np.float32(0.45):\n"
        "            S.append(v.copy()); C[n] = cen(v); Cn[n] = np.sqrt(C[n] @ C[n]); out.append(n); n += 1\n"
        "        else:\n"
        "            S[j] = S[j] + v; C[j] = cen(S[j]); Cn[j] = np.sqrt(C[j] @ C[j]); out.append(j)\n"
        "    return out\n"
        "ts = []\n"
        "for _ in range(5):\n"
        "    t0 = time.perf_counter(); r = place(); ts.append((time.perf_counter() - t0) * 1e3)\n"
        "out = [sorted(ts)[2]] + r\n",
        {sum_rows, faces}, std::chrono::minutes(5));

    // The same placement: existing clusters by index, new ones by their
    // order of appearance.
    std::map<std::string, size_t> index;
    for (size_t j = 0; j < ids.size(); ++j) index[ids[j]] = j;
    size_t same = 0;
    for (size_t k = 0; k < kNew; ++k) {
      auto [it, made] = index.try_emplace(ours[k], index.size());
      (void)made;
      if (size_t(np[1 + k]) == it->second) ++same;
    }

    const double m = Median(match), n = np[0];
    std::printf("unknownTick, %zu stored faces in %zu clusters, %zu new faces of %zu values:\n", kStored, kClusters,
                kNew, kDim);
    std::printf("  matching %.2f ms; numpy %.2f ms: %.2fx (goal <= 2x); same placement: %zu of %zu\n", m, n, m / n,
                same, kNew);
    std::printf("  reload of %zu rows %.2f ms (goal <= 50 ms); the bare select of those rows %.2f ms, their "
                "bare unseal %.2f ms\n",
                kStored, Median(reload), Median(select), Median(unseal));
    std::printf("  lock held %.3f ms (goal <= the matching); writer's lock %.2f ms (reload %.2f + matching %.2f + "
                "writes); whole pass %.2f ms (crops, model, seal)\n",
                Median(held), Median(write), Median(load), m, Median(pass));
  }
  fs::remove_all(root);
  return 0;
}
