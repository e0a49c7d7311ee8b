// What every command of the console program shares: its flag parsing and
// its view of standard output.
#pragma once

#include <span>
#include <stop_token>
#include <thread>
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

// Ctrl+C as a stop request for as long as it lives: the interrupt is
// blocked for the whole process and a thread of its own waits for it.
class Interrupt {
 public:
  Interrupt();
  std::stop_token token() const { return fired_.get_token(); }

 private:
  std::stop_source fired_;
  std::jthread waiter_;
};

}  // namespace tavrel::cmd
