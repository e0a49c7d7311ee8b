#include "gtk_shell.h"

#include <gtk/gtk.h>

#include "gtk_bridge.h"
#include "gtk_dialogs.h"
#include "gtk_main_loop.h"
#include "gtk_snapshot.h"
#include "gtk_tray.h"
#include "gtk_window.h"
#include "host.h"
#include "tray_model.h"

namespace tavrel::host {

GtkShell::GtkShell(GtkApplication* app, Host& host, const std::string& theme, bool hidden, std::filesystem::path icons)
    : app_(app), host_(host) {
  window_ = std::make_unique<MainWindow>(app, host, theme, hidden);
  TrayActions actions;
  actions.open = [this] { ShowWindow(); };
  actions.pairing = [this] { Detach([this] { host_.ShowWindow("setup"); }); };
  actions.folder = [this] {
    Detach([this] {
      try {
        host_.OpenFolder("recordings");
      } catch (const std::exception&) {
        // Nothing to show it in; the page's own button reports it.
      }
    });
  };
  actions.toggle_pause = [this] { Detach([this] { host_.TogglePause(); }); };
  actions.restart = [this] {
    Detach([this] {
      try {
        host_.RestartService();
      } catch (const std::exception&) {
        // Ignored: the next refresh shows how the hub is.
      }
    });
  };
  actions.quit = [this] { g_application_quit(G_APPLICATION(app_)); };
  tray_ = std::make_unique<Tray>(std::move(actions), std::move(icons), !host.tavrel().empty());
  tray_->Build(host.lang());

  refresher_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      host_.RefreshMenu();
      cv.wait_for(lock, stop, kTrayRefreshEvery, [] { return false; });
    }
  });
}

GtkShell::~GtkShell() {
  refresher_.request_stop();
  refresher_ = {};
  std::lock_guard lock(mu_);
  tasks_.clear();
}

void GtkShell::Detach(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Finished tasks are joined here, so the list holds only running ones.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([fn = std::move(fn), done] {
                      fn();
                      *done = true;
                    }),
                    done});
}

std::string GtkShell::ChooseFolder() {
  std::string path;
  RunOnMain([&] { path = RunFolderPicker(GTK_WINDOW(window_->widget())); });
  return path;
}

std::string GtkShell::ChooseSaveFile(const std::string& proposed_name) {
  std::string path;
  RunOnMain([&] { path = RunSaveDialog(GTK_WINDOW(window_->widget()), proposed_name); });
  return path;
}

std::optional<Secret> GtkShell::AskPassword(const std::string& message) {
  std::optional<Secret> password;
  RunOnMain([&] { password = RunPasswordDialog(message); });
  return password;
}

void GtkShell::ShowWindow() {
  RunOnMain([&] { window_->Show(); });
}

void GtkShell::HideWindow() {
  RunOnMain([&] { window_->Hide(); });
}

void GtkShell::Emit(const std::string& name, const json::Json& payload) { window_->bridge().Emit(name, payload); }

void GtkShell::ApplyTray(const TrayView& view) {
  PostToMain([this, view] { tray_->Apply(view); });
}

void GtkShell::Snapshot(const std::filesystem::path& file) { SaveSnapshot(window_->view(), file); }

void GtkShell::Quit() {
  PostToMain([this] { g_application_quit(G_APPLICATION(app_)); });
}

void GtkShell::RefreshTrayLater() {
  Detach([this] { host_.RefreshMenu(); });
}

void GtkShell::RebuildTray() {
  // The refresh's Apply is posted after the rebuild, so it lands on the new
  // menu.
  PostToMain([this] { tray_->Build(host_.lang()); });
  RefreshTrayLater();
}

}  // namespace tavrel::host
