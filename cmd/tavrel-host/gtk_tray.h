// The tray icon and its menu (Ayatana AppIndicator, exported over
// dbusmenu): the status line with its dot, open, pairing code, video
// folder, pause or resume, restart and quit.
//
// Threading: main loop only. Menu actions that reach the hub or run a child
// go to a thread of their own and never block the main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace tavrel::host {

class Host;
struct TrayView;

struct TrayActions {
  std::function<void()> open;          // show the window
  std::function<void()> pairing;       // show the window's setup page
  std::function<void()> folder;        // open the video folder
  std::function<void()> toggle_pause;  // pause or resume recording
  std::function<void()> restart;       // restart the service
  std::function<void()> quit;
};

class Tray {
 public:
  // icons: a private folder for the pictures the indicator shows by path.
  Tray(TrayActions actions, std::filesystem::path icons, bool can_restart);

  // Builds the menu afresh in the language: "not running", red dot, pause
  // item off until the next Apply.
  void Build(const std::string& lang);
  void Apply(const TrayView& view);

  AppIndicator* indicator() const { return indicator_; }

 private:
  TrayActions actions_;
  std::filesystem::path icons_;
  bool can_restart_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_item_ = nullptr;
  GtkWidget* pause_item_ = nullptr;
};

}  // namespace tavrel::host
