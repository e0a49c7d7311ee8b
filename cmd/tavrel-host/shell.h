// What the host's methods need of the window shell: dialogs, the window,
// the page's events and the tray. The GTK shell implements it; tests give a
// recording fake.
//
// Threading: every function may be called from any thread except the main
// loop's; the shell runs the GTK part on the main loop and, where a result is
// needed, the caller waits for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_fwd.h"
#include "secret.h"

namespace tavrel::host {

struct TrayView;

class Shell {
 public:
  virtual ~Shell() = default;

  // A folder picker (directories only, may create one): the chosen path,
  // empty when cancelled. Throws tavrel::Error when the picker fails.
  virtual std::string ChooseFolder() = 0;
  // A save dialog proposing the file name: the chosen path, empty when
  // cancelled. Throws tavrel::Error when the dialog fails.
  virtual std::string ChooseSaveFile(const std::string& proposed_name) = 0;
  // The password of the current user, asked with the message; nothing when
  // the user cancels.
  virtual std::optional<Secret> AskPassword(const std::string& message) = 0;

  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  // Hands the page event `name` with its payload (a JSON value, never
  // script).
  virtual void Emit(const std::string& name, const json::Json& payload) = 0;
  // Shows the refreshed tray state.
  virtual void ApplyTray(const TrayView& view) = 0;
  // Starts one tray refresh in a task of its own and returns at once.
  virtual void RefreshTrayLater() = 0;
  // Builds the tray menu afresh in the host's language on the main loop
  // (every label, "not running" until the refresh it then starts), and
  // returns at once.
  virtual void RebuildTray() = 0;
  // Saves what the page shows as a PNG file (0600), replacing file; throws
  // tavrel::Error when no picture could be taken or written.
  virtual void Snapshot(const std::filesystem::path& file) = 0;
  // Ends the application's event loop; returns at once.
  virtual void Quit() = 0;
};

}  // namespace tavrel::host
