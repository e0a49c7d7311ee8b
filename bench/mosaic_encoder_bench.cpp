// The mosaic's encoder process beside the same ffmpeg command fed by a plain
// writer, in the same run: CPU seconds (ours and ffmpeg's) per encoded
// second of 1920x1080 NV12 at 15 pictures a second, libx264 at 3.1 Mbit/s.
// Then the canvas: blitting 4 and 16 cells into a 1920x1080 canvas beside
// one memcpy of the same bytes. A plain program; goals 1.05x and 1.3x.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "base/child_process.h"
#include "live/mosaic_canvas.h"
#include "live/mosaic_encoder.h"
#include "vision/decode/find_ffmpeg.h"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;

constexpr int kW = 1920, kH = 1080, kFps = 15, kSeconds = 60;
constexpr int64_t kRate = 3100000;

double Cpu(int who) {
  rusage u{};
  getrusage(who, &u);
  const auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}
double CpuAll() { return Cpu(RUSAGE_SELF) + Cpu(RUSAGE_CHILDREN); }
// This process's share of the last measurement, printed beside the total.
double self0 = 0;
void NoteSelf(const char* what, double total) {
  std::printf("  %s: %.2f s CPU, %.2f s of it in this process\n", what, total, Cpu(RUSAGE_SELF) - self0);
}

// A second of moving pictures with some noise, cycled.
std::vector<live::Nv12> Pictures() {
  std::vector<live::Nv12> out;
  std::mt19937 rng(7);
  for (int i = 0; i < kFps; ++i) {
    live::Nv12 p(kW, kH);
    p.Fill(0, 0, kW, kH, 60, 120);
    for (int k = 0; k < 40; ++k) {
      const int x = static_cast<int>(rng() % (kW / 2)) * 2 & ~63, y = static_cast<int>(rng() % (kH / 2)) * 2 & ~63;
      p.Fill(std::min(x, kW - 64), std::min(y, kH - 64), 64, 64, static_cast<uint8_t>(rng()),
             static_cast<uint8_t>(rng()));
    }
    p.Fill((i * 96) % (kW - 256), 200, 256, 400, 230, 90);
    out.push_back(std::move(p));
  }
  return out;
}

const live::MosaicEncSettings kSettings{
    .enc = "libx264", .w = kW, .h = kH, .ow = kW, .oh = kH, .fps = kFps, .rate = kRate};

double Ours(const std::string& ffmpeg, const std::vector<live::Nv12>& pics) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  uint64_t bytes = 0;
  self0 = Cpu(RUSAGE_SELF);
  const double cpu0 = CpuAll();
  auto proc = live::H264Proc::Start(
      ffmpeg, kSettings, [&](int64_t, bool, std::vector<uint8_t> unit) { bytes += unit.size(); },
      [&](const std::optional<Error>& err) {
        if (err) std::fprintf(stderr, "encoder: %s\n", err->what());
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
      });
  for (int i = 0; i < kSeconds * kFps; ++i) {
    while (!proc->Write(pics[i % pics.size()])) std::this_thread::sleep_for(1ms);
  }
  proc->Stop();
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ended; });
  lock.unlock();
  proc.reset();
  const double cpu = CpuAll() - cpu0;
  std::printf("  h264Proc: %.1f MB of units\n", static_cast<double>(bytes) / 1e6);
  NoteSelf("h264Proc", cpu);
  return cpu;
}

double Plain(const std::string& ffmpeg, const std::vector<live::Nv12>& pics) {
  std::vector<std::string> argv = {ffmpeg};
  for (auto& a : live::MosaicEncArgs(kSettings)) argv.push_back(a);
  self0 = Cpu(RUSAGE_SELF);
  const double cpu0 = CpuAll();
  base::ChildProcess child(argv, {.pipe_out = false, .pipe_err = false});
  for (int i = 0; i < kSeconds * kFps; ++i) child.Write(pics[i % pics.size()].Bytes());
  child.CloseInput();
  child.Wait();
  const double cpu = CpuAll() - cpu0;
  NoteSelf("plain writer", cpu);
  return cpu;
}

template <class F>
double NsPer(int rounds, F f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

void Blits() {
  live::Nv12 canvas(kW, kH);
  std::vector<uint8_t> src(canvas.Size(), 7), dst(canvas.Size());
  const double copy = NsPer(400, [&] {
    std::memcpy(dst.data(), src.data(), src.size());
    asm volatile("" ::: "memory");
  });
  for (int side : {2, 4}) {
    const int cw = kW / side, ch = kH / side;
    std::vector<uint8_t> y(static_cast<size_t>(cw) * ch, 50), uv(static_cast<size_t>(cw) * ch / 2, 128);
    const double blit = NsPer(400, [&] {
      for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) canvas.Blit(c * cw, r * ch, cw, ch, cw, ch, y, uv);
      asm volatile("" ::: "memory");
    });
    std::printf("blit %2d cells: %.0f us; memcpy of %zu bytes: %.0f us; ratio %.2f (goal <= 1.3)\n", side * side,
                blit / 1000, canvas.Size(), copy / 1000, blit / copy);
  }
}

}  // namespace

int main() {
  Blits();
  const std::string ffmpeg = decode::FindFFmpeg("");
  const auto pics = Pictures();
  // Alternating rounds, so that a busy spell of the machine weighs on both.
  double plain = 0, ours = 0;
  for (int round = 0; round < 2; ++round) {
    plain += Plain(ffmpeg, pics);
    ours += Ours(ffmpeg, pics);
  }
  std::printf("CPU per encoded second: h264Proc %.3f s, plain writer %.3f s; ratio %.3f (goal <= 1.05)\n",
              ours / (2 * kSeconds), plain / (2 * kSeconds), ours / plain);
  return 0;
}
