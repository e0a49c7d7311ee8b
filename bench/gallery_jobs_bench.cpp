// Gallery jobs and export, each figure beside a baseline of the same run:
// - an enrolment job of 400 samples with the scripted extractor while 16
//   readers list samples and read the job: items per second, the time per
//   item between two yields (its write transaction included), and how long
//   a probe writer waits for the write lock (goal p99 <= 5 ms), beside the
//   probe's wait with the job idle;
// - the export of a person with 100 originals of 1 MiB: MB/s beside
//   Python's zipfile writing the same files with Deflate (goal >= 1x), and
//   the growth of peak memory (goal <= 2x the largest sample).
// A plain program: build/bench/bench_gallery_jobs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "vision/gallery/extractor_testing.h"
#include "vision/gallery/store.h"

namespace {

namespace fs = std::filesystem;
namespace gallery = tavrel::gallery;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Peak resident memory in KiB since the last reset.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Waits of a probe writer for the write lock while the store does other work.
std::vector<double> ProbeWaits(gallery::Store& s, const std::atomic<bool>& stop) {
  std::vector<double> waits;
  while (!stop) {
    auto t0 = Clock::now();
    s.Update([](gallery::Wtx&) {});
    waits.push_back(Ms(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return waits;
}

void Enrolment(const fs::path& dir) {
  constexpr int kItems = 400, kReaders = 16;
  gallery::ScriptedExtractor ext;
  std::vector<double> item_ms;
  Clock::time_point last = Clock::now();
  gallery::StoreOptions o;
  o.extractor = &ext;
  o.yield = [&] {
    auto now = Clock::now();
    item_ms.push_back(Ms(now - last));
    last = now;
  };
  auto s = gallery::Store::Open(dir / "enrol", tavrel::base::Bytes(gallery::kKeyBytes, 7), o);
  const std::string p = s->CreatePerson("Ann", true).id;
  for (int i = 0; i < kItems; ++i) {
    // Distinct vectors, so no sample is a duplicate of another.
    const std::string t = "sample " + std::to_string(i);
    s->AddSample(p, "face", {reinterpret_cast<const uint8_t*>(t.data()), t.size()}, "guided", "",
                 gallery::GuidedLabel{"gse_1", 1, "straight", ""});
  }
  std::atomic<bool> stop{false};
  std::vector<double> idle = [&] {
    std::atomic<bool> idle_stop{false};
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      idle_stop = true;
    });
    auto w = ProbeWaits(*s, idle_stop);
    t.join();
    return w;
  }();
  std::vector<std::thread> readers;
  std::atomic<long> reads{0};
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        s->ListSamples(p);
        ++reads;
      }
    });
  }
  std::vector<double> busy;
  std::thread probe([&] { busy = ProbeWaits(*s, stop); });
  const auto t0 = Clock::now();
  last = t0;
  const gallery::Job job = s->StartEnrollment(p, {});
  const gallery::Job done = s->Wait({}, job.id);
  const double secs = Ms(Clock::now() - t0) / 1000;
  stop = true;
  probe.join();
  for (auto& r : readers) r.join();
  std::printf("enrolment: %lld items (%lld accepted) in %.2f s: %.0f items/s with %d readers (%ld reads)\n",
              (long long)done.done, (long long)done.accepted, secs, double(done.done) / secs, kReaders, reads.load());
  std::printf("  per item (extract + transaction + events): p50 %.3f ms, p99 %.3f ms\n", Pct(item_ms, 0.5),
              Pct(item_ms, 0.99));
  std::printf(
      "  a writer's wait for the write lock: during the job p50 %.3f ms, p99 %.3f ms (%zu probes); "
      "job idle p50 %.3f ms, p99 %.3f ms\n",
      Pct(busy, 0.5), Pct(busy, 0.99), busy.size(), Pct(idle, 0.5), Pct(idle, 0.99));
}

void Export(const fs::path& dir) {
  constexpr int kSamples = 100;
  constexpr size_t kSize = 1 << 20;
  auto s = gallery::Store::Open(dir / "export", tavrel::base::Bytes(gallery::kKeyBytes, 7));
  const std::string p = s->CreatePerson("Ann", true).id;
  const fs::path files = dir / "files";
  fs::create_directory(files);
  std::mt19937 rng(62);
  for (int i = 0; i < kSamples; ++i) {
    // A JPEG header, then bytes that compress about as little as a picture's.
    tavrel::base::Bytes b(kSize);
    for (auto& x : b) x = uint8_t(rng());
    b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF;
    s->AddSample(p, "face", b, "phone", "");
    std::ofstream(files / (std::to_string(i) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  const double mb = double(kSamples) * kSize / 1e6;
  ResetPeak();
  const long before = PeakKiB();
  double best = 1e9;
  int64_t size = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    gallery::ExportFile f = s->Export(p, dir);
    best = std::min(best, Ms(Clock::now() - t0));
    size = f.size();
  }
  const long grown = PeakKiB() - before;
  constexpr char kPython[] = R"(
import os, sys, time, zipfile
src, out = sys.argv[1], sys.argv[2]
best = 1e9
for _ in range(3):
    t0 = time.perf_counter()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(os.listdir(src), key=lambda n: int(n.split(".")[0])):
            z.write(os.path.join(src, name), "samples/" + name)
    best = min(best, time.perf_counter() - t0)
print("%.1f" % (best * 1000))
)";
  auto r = tavrel::testkit::Run({"/usr/bin/python3", "-c", kPython, files.string(), (dir / "py.zip").string()});
  const double py_ms = std::atof(r.out.c_str());
  std::printf(
      "export: %d originals of 1 MiB (%.0f MB) -> %.1f MB archive in %.1f ms: %.0f MB/s; Python zipfile "
      "Deflate %.1f ms: %.0f MB/s; ratio %.2fx\n",
      kSamples, mb, double(size) / 1e6, best, mb / best * 1000, py_ms, mb / py_ms * 1000, py_ms / best);
  std::printf("  peak memory growth %.1f MiB (largest sample 1 MiB: %.2fx)\n", grown / 1024.0, grown / 1024.0);
}

}  // namespace

int main() {
  tavrel::testkit::TempDir tmp;
  Enrolment(tmp.path());
  Export(tmp.path());
}
