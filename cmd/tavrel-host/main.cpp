// tavrel-host: the desktop window and tray of the Tavrelon mini PC.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "defaults.h"
#include "gtk_app.h"
#include "host.h"
#include "store/store.h"

int main(int argc, char** argv) {
  using namespace tavrel;
  std::string data, tavrel_path, service, lang, theme, setup_tour, snapshots;
  bool hidden = false, unregister = false, setup = false;
  std::string default_dir;
  try {
    default_dir = store::DefaultDir().string();
  } catch (const std::exception&) {
    default_dir = "~/.config/tavrel";
  }
  base::FlagSet flags("tavrel-host");
  flags.String("data", &data, "",
               "data directory of the worker, where the admin channel lives (default: the app agent's, the Windows "
               "service's, else " +
                   default_dir + ")");
  flags.String("tavrel", &tavrel_path, "",
               "the tavrel command, for start at login and restarting the service (default: next to this program, "
               "then $PATH)");
  flags.String("service", &service, "", "service name for \"tavrel service\" (default its own)");
  flags.String("lang", &lang, "", "en or vi (default: the system's)");
  flags.String("theme", &theme, "", "light or dark (default: the system's)");
  flags.Bool("hidden", &hidden, false,
             "start with the window hidden (only the menu bar / notification-area icon): for starting at login");
  flags.Bool("unregister", &unregister, false,
             "remove the app's background item (SMAppService) and quit: for uninstalling");
  flags.String("setup-tour", &setup_tour, "",
               "run the first-run setup without clicking, save a picture of each step and a report into this "
               "directory, then quit (testing an installation)");
  flags.Bool("setup", &setup, false, "show the first-run setup even when it was completed");
  flags.String("snapshots", &snapshots, "",
               "save a picture of every page into this directory, then quit (comparing with the design)");
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case base::FlagSet::Result::kOk: break;
    case base::FlagSet::Result::kHelp: std::fputs(flags.Usage().c_str(), stderr); return 2;
    case base::FlagSet::Result::kError:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.Usage().c_str());
      return 2;
  }

  auto host = host::NewHost({.data = data, .tavrel = tavrel_path, .service = service, .lang = lang});
  // The setup tour goes through the wizard even on a finished setup; the
  // page tour shows the main window even on a fresh install.
  host->SetSetupFlags(setup || !setup_tour.empty(), !setup_tour.empty(), !snapshots.empty() && setup_tour.empty());
  // No background agent on this system: nothing to remove.
  if (unregister) return 0;
  host::AppOptions options;
  options.theme = theme;
  options.hidden = hidden;
  options.tour = snapshots;
  options.setup_tour = setup_tour;
  // The host is never freed: the window, the tray and their tasks use it
  // until the process ends.
  return host::RunApp(*host.release(), options);
}
