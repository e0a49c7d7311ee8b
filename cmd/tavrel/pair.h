// The pair and reset commands: who owns the hub and what it keeps. Both ask
// a running worker first and work on the data directory when none runs.
#pragma once

#include "cli.h"

namespace tavrel::cmd {

// Shows a new setup code and its QR code while the hub is unpaired.
void Pair(Args args);

// Erases the owner, the accounts, the video, the recognition data or
// everything; changes nothing without -confirm.
void Reset(Args args);

}  // namespace tavrel::cmd
