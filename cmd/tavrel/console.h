// The console program's entry: the command word picks a command, which
// parses the rest. Exit statuses: 2 for usage errors, 1 when a command
// fails ("error: <text>" on standard error), 0 otherwise.
#pragma once

namespace tavrel::cmd {

int Main(int argc, char** argv);

}  // namespace tavrel::cmd
