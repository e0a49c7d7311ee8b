// What every command of the console program shares: its flag parsing and
// its view of standard output.
#pragma once

#include <span>
#include <string>

#include "base/flags.h"

namespace tavrel::cmd {

using Args = std::span<const std::string>;

// Parses the command's flags. A parse error prints the message and the
// flag list on standard error and ends the program with status 2; -h or
// -help prints the flag list and ends it with status 0.
void ParseOrExit(base::FlagSet& flags, Args args);

// Whether standard output is a terminal (the QR code gets colours then).
bool StdoutIsConsole();

}  // namespace tavrel::cmd
