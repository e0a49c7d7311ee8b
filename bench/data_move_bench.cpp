// The data move's copy to another file system beside `cp -a` plus `sync`,
// in the same run: a 1 GiB tree (1,024 files of 1 MiB in 64 folders, and
// 4,096 small files) on a tmpfs of a private mount namespace, copied to the
// disk that holds the build. Ours syncs each file and checks the copy's
// size; cp's copy is flushed with one sync. Prints MB/s of each and the
// ratio. Needs root (the mount namespace).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "data_move.h"
#include "testkit/mountns.h"
#include "testkit/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void MakeTree(const fs::path& root) {
  const std::string mib(1 << 20, 'x');
  const std::string small(1000, 's');
  for (int d = 0; d < 64; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 16; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << mib;
    for (int f = 0; f < 64; ++f) std::ofstream(dir / ("s" + std::to_string(f))) << small;
  }
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "data_move_bench";
  tavrel::testkit::EnterPrivateMounts();
  const fs::path vol = base / "src-volume";
  tavrel::testkit::MountTmpfs(vol, int64_t(1600) << 20);
  const fs::path target = base / "target";
  fs::create_directories(target);
  const fs::path src = vol / "data";

  double ours_total = 0, cp_total = 0;
  int64_t bytes = 0;
  const int rounds = 3;
  // Each round runs both, in alternating order, on a fresh tree.
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool cp_turn = (round + turn) % 2 == 0;
      MakeTree(src);
      bytes = tavrel::cmd::DirSize(src);
      tavrel::testkit::Run({"sync"});
      const fs::path to = target / (cp_turn ? "cp" : "ours");
      auto t0 = Clock::now();
      if (cp_turn) {
        auto cp = tavrel::testkit::Run({"cp", "-a", src.string(), to.string()}, {}, std::chrono::seconds(600));
        tavrel::testkit::Run({"sync"}, {}, std::chrono::seconds(600));
        cp_total += Seconds(t0);
        if (cp.exit_code != 0) {
          std::fprintf(stderr, "cp failed: %s\n", cp.err.c_str());
          return 1;
        }
        fs::remove_all(src);
      } else {
        // The same tree copied, synced, checked, renamed into place and the
        // source removed.
        tavrel::cmd::CopyMove(src, to, bytes);
        ours_total += Seconds(t0);
      }
      fs::remove_all(to);
      tavrel::testkit::Run({"sync"});
    }
  }
  fs::remove_all(target);
  const double mb = static_cast<double>(bytes) * rounds / 1e6;
  std::printf("tree: %.1f MB, %d rounds\n", static_cast<double>(bytes) / 1e6, rounds);
  std::printf("cp -a + sync: %.1f MB/s\n", mb / cp_total);
  std::printf("data move copy: %.1f MB/s\n", mb / ours_total);
  std::printf("ratio (ours / cp): %.2f\n", cp_total / ours_total);
  return 0;
}
