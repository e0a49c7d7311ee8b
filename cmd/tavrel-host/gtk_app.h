// The host's application: the GTK application that owns the window and the
// tray, run until the tray's quit item.
#pragma once

#include <string>

namespace tavrel::host {

class Host;

struct AppOptions {
  std::string theme = {};       // passed to the page
  bool hidden = false;          // start with the window hidden
  std::string tour = {};        // -snapshots: the page tour's directory
  std::string setup_tour = {};  // -setup-tour: the setup tour's directory
};

// Runs the application's event loop with host as the bound object; returns
// the process's exit status (0 on a normal quit, 1 when the page files are
// missing or the loop fails). Call once, on the main thread.
int RunApp(Host& host, const AppOptions& options);

// Whether the compiled-in page files are there.
bool HavePageFiles();

}  // namespace tavrel::host
