#include "cli.h"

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

}  // namespace tavrel::cmd
