#include "gtk_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "gtk_shell.h"
#include "host.h"

extern "C" GResource* tavrel_host_get_resource(void);

namespace tavrel::host {
namespace {

struct AppState {
  Host* host;
  AppOptions options;
  GtkShell* shell = nullptr;
  std::filesystem::path icons = {};
};

// A private folder for the tray's pictures, which the indicator shows by
// path: in the runtime directory when there is one.
std::filesystem::path IconFolder() {
  const char* run = g_get_user_runtime_dir();
  std::filesystem::path dir = std::filesystem::path(run) / ("tavrel-host-" + std::to_string(getpid()));
  base::MakeOwnerOnlyDir(dir);
  return dir;
}

void Activate(GtkApplication* app, gpointer data) {
  auto* state = static_cast<AppState*>(data);
  if (state->shell != nullptr) {
    state->shell->ShowWindow();
    return;
  }
  // Lives as long as the process: the window and the tray are never freed.
  state->icons = IconFolder();
  state->shell = new GtkShell(app, *state->host, state->options.theme, state->options.hidden, state->icons);
  state->host->SetShell(state->shell);
  // The window is hidden, not closed; the application runs on without it.
  g_application_hold(G_APPLICATION(app));
  // Each tour runs on a task of its own until it quits the application;
  // nothing waits for it, like for the host it uses.
  Host* host = state->host;
  if (!state->options.tour.empty()) std::thread([host, dir = state->options.tour] { host->Tour(dir); }).detach();
  if (!state->options.setup_tour.empty()) {
    std::thread([host, dir = state->options.setup_tour] { host->SetupTour(dir); }).detach();
  }
}

}  // namespace

bool HavePageFiles() {
  g_resources_register(tavrel_host_get_resource());
  GBytes* index = g_resources_lookup_data("/org/tavrelon/host/dist/index.html", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (index == nullptr) return false;
  g_bytes_unref(index);
  return true;
}

int RunApp(Host& host, const AppOptions& options) {
  if (!HavePageFiles()) {
    log::Error("host: the page files are missing");
    return 1;
  }
  // No single-instance lock: every start is a program of its own.
  GtkApplication* app = gtk_application_new("org.tavrelon.Host", G_APPLICATION_NON_UNIQUE);
  g_set_application_name("Tavrelon Host");
  auto* state = new AppState{&host, options};
  g_signal_connect(app, "activate", G_CALLBACK(Activate), state);
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  if (status != 0) log::Error("host: the event loop failed", {{"status", status}});
  if (!state->icons.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(state->icons, ec);
  }
  return status == 0 ? 0 : 1;
}

}  // namespace tavrel::host
