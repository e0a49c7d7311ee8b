// Running work on GTK's main loop from other threads: GTK and WebKit are
// touched only there.
#pragma once

#include <functional>

namespace tavrel::host {

// Queues fn on the default main context and returns at once.
void PostToMain(std::function<void()> fn);

// Runs fn on the main loop and waits for it; runs it directly when called
// on the main loop. Exceptions of fn reach the caller.
void RunOnMain(const std::function<void()>& fn);

}  // namespace tavrel::host
