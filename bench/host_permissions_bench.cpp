// One poll of the desktop host's permission list (the wizard repeats it
// every 3 s): the built console's `service status` and this machine's
// systemctl, loginctl, ufw, firewall-cmd and gsettings as they are found.
// A plain program; prints the wall time and the CPU time of the children a
// poll starts, beside the budget (150 ms, 50 ms). No outside peer exists for
// this: the figures are the system programs' own.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "host.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

using namespace tavrel;

namespace {

double ChildrenCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

}  // namespace

int main() {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", (dir / "run").string());
  host::Host h(dir / "data", TAVREL_BIN, "", "en", dir / "support");
  std::printf("first poll: %s\n", h.Permissions().dump().c_str());

  constexpr int kRounds = 30;
  const double cpu0 = ChildrenCpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) (void)h.Permissions();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = ChildrenCpuMs() - cpu0;
  std::printf("Permissions poll: wall %.1f ms (budget 150), children's CPU %.1f ms (budget 50), %d rounds\n",
              wall / kRounds, cpu / kRounds, kRounds);
  return 0;
}
