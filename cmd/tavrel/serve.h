// The serve command: the console program as the hub.
#pragma once

#include "cli.h"

namespace tavrel::cmd {

// Runs the hub until SIGINT or SIGTERM; after a factory reset it starts
// over as a new, unpaired hub. Throws what ends serving for good (an
// installed update ends it with the worker's restart error).
void Serve(Args args);

}  // namespace tavrel::cmd
