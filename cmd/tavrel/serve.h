// The serve command: the console program as the hub.
#pragma once

namespace tavrel::cmd {

// Runs the hub on its defaults until SIGINT or SIGTERM; after a factory
// reset it starts over as a new, unpaired hub. Returns the exit status:
// 0 after a signal, 1 on failure (the error printed on standard error).
int Serve(int argc, char** argv);

}  // namespace tavrel::cmd
