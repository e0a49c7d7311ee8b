// Camera speaker packets for 5 minutes of speech (Opus and PCMA) beside
// ffmpeg's libopus at 32 kb/s on the same PCM in the same run, as user CPU
// seconds; and espeak-ng's time for a 200-character text. A plain program
// that prints its own figures (needs espeak-ng and ffmpeg).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "audio/packets.h"
#include "audio/wav.h"
#include "base/files.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

using namespace tavrel;

namespace {

double UserSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
}

const char kText200[] =
    "Welcome home. The front door camera saw a visitor at the gate a moment ago, and the parcel you were waiting "
    "for has been left on the porch. Please remember to lock the back door tonight. Good night!!!";
static_assert(sizeof kText200 - 1 == 200);

}  // namespace

int main() {
  testkit::TempDir dir;
  const auto speech = dir.path() / "speech.wav";
  // espeak-ng for 200 characters, three runs, the fastest.
  double best = 1e9, best_cpu = 0;
  for (int i = 0; i < 3; ++i) {
    const double cpu0 = UserSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = testkit::Run({"/usr/bin/espeak-ng", "-b", "1", "-w", speech.string(), "-v", "en-gb", "--stdin"},
                                kText200);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.exit_code != 0) {
      std::fprintf(stderr, "espeak-ng failed: %s\n", r.err.c_str());
      return 1;
    }
    if (took < best) best = took, best_cpu = UserSeconds(RUSAGE_CHILDREN) - cpu0;
  }
  const auto wav = base::ReadFile(speech).value_or("");
  const audio::PCM one = audio::ReadWAV(base::Bytes(wav.begin(), wav.end()));
  std::printf("espeak-ng, %zu characters: %.3f s wall, %.3f s user CPU, %.2f s of speech\n", sizeof kText200 - 1, best,
              best_cpu, double(one.samples.size()) / one.rate);

  // Five minutes of that speech, end to end.
  audio::PCM five{one.rate, {}};
  while (five.samples.size() < size_t(one.rate) * 300)
    five.samples.insert(five.samples.end(), one.samples.begin(), one.samples.end());
  five.samples.resize(size_t(one.rate) * 300);
  const auto input = dir.path() / "five.wav";
  const auto bytes = audio::WAV(five);
  base::WriteFileAtomic(input, std::string(bytes.begin(), bytes.end()));

  for (int round = 0; round < 2; ++round) {
    double cpu0 = UserSeconds(RUSAGE_SELF);
    const auto opus = audio::CameraPackets(five, "opus", 100);
    const double ours_opus = UserSeconds(RUSAGE_SELF) - cpu0;
    cpu0 = UserSeconds(RUSAGE_SELF);
    const auto pcma = audio::CameraPackets(five, "pcma", 100);
    const double ours_pcma = UserSeconds(RUSAGE_SELF) - cpu0;
    size_t opus_bytes = 0;
    for (const auto& p : opus) opus_bytes += p.size();

    cpu0 = UserSeconds(RUSAGE_CHILDREN);
    const auto ff = testkit::Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", input.string(),
                                  "-ac", "1", "-ar", "48000", "-c:a", "libopus", "-b:a", "32k", "-f", "ogg", "-y",
                                  (dir.path() / "out.ogg").string()},
                                 {}, std::chrono::seconds(120));
    const double theirs = UserSeconds(RUSAGE_CHILDREN) - cpu0;
    if (ff.exit_code != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", ff.err.c_str());
      return 1;
    }
    std::printf(
        "round %d, 300 s of speech: CameraPackets opus %.3f s user CPU (%zu packets, %.1f kb/s), pcma %.3f s "
        "(%zu packets); ffmpeg -c:a libopus -b:a 32k %.3f s user CPU; opus ratio %.2f\n",
        round + 1, ours_opus, opus.size(), opus_bytes * 8.0 / 300 / 1000, ours_pcma, pcma.size(), theirs,
        ours_opus / theirs);
  }
  return 0;
}
