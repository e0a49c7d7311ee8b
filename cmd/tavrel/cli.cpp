#include "cli.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>


namespace tavrel::cmd {

void ParseOrExit(base::FlagSet& flags, Args args) {
  switch (flags.Parse(args)) {
    case base::FlagSet::Result::kOk:
      return;
    case base::FlagSet::Result::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);
    case base::FlagSet::Result::kError:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.Usage().c_str());
      std::exit(2);
  }
}

bool StdoutIsConsole() { return isatty(STDOUT_FILENO) == 1; }

Interrupt::Interrupt() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  // Blocked before the waiter starts, so every thread leaves it to it.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  waiter_ = std::jthread([this, sigs](std::stop_token own) {
    // A short wait, so the waiter ends soon after its owner.
    timespec tick{0, 100'000'000};
    while (!own.stop_requested()) {
      if (sigtimedwait(&sigs, nullptr, &tick) == SIGINT) {
        fired_.request_stop();
        return;
      }
    }
  });
}

}  // namespace tavrel::cmd
