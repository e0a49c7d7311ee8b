// The GTK window shell of the host: the main window with the page and its
// bridge, the tray with its refresh task, and the dialogs Host asks for.
//
// Threading: made and destroyed on the main loop; the Shell functions may
// be called from any other thread and run their GTK part on the main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell.h"

typedef struct _GtkApplication GtkApplication;

namespace tavrel::host {

class Host;
class MainWindow;
class Tray;

// Seconds between two reads of the hub's status for the tray.
inline constexpr std::chrono::seconds kTrayRefreshEvery{10};

class GtkShell : public Shell {
 public:
  // Builds the window (hidden when asked) and the tray, and starts the
  // tray's refresh task. icons: a private folder for the tray's pictures.
  GtkShell(GtkApplication* app, Host& host, const std::string& theme, bool hidden, std::filesystem::path icons);
  ~GtkShell() override;

  std::string ChooseFolder() override;
  std::string ChooseSaveFile(const std::string& proposed_name) override;
  std::optional<Secret> AskPassword(const std::string& message) override;
  void ShowWindow() override;
  void HideWindow() override;
  void Emit(const std::string& name, const json::Json& payload) override;
  void ApplyTray(const TrayView& view) override;
  void RefreshTrayLater() override;
  void RebuildTray() override;
  void Snapshot(const std::filesystem::path& file) override;
  void Quit() override;

  MainWindow& window() { return *window_; }
  Tray& tray() { return *tray_; }

 private:
  // Runs fn on a thread of its own, off the main loop.
  void Detach(std::function<void()> fn);

  GtkApplication* app_;
  Host& host_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Tray> tray_;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_
  std::vector<Task> tasks_;
  std::jthread refresher_;
};

}  // namespace tavrel::host
