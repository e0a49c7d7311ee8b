// The desktop host's window under Xvfb: from showing the window to the
// page's first paint with Info and SetupInfo answered (the page renders
// nothing before both), no hub running. The first round includes starting
// WebKit's processes. A plain program; prints each round in milliseconds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "display_testing.h"
#include "gtk_app.h"
#include "gtk_shell.h"
#include "gtk_window.h"
#include "host.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

using namespace tavrel;

namespace {

// Stamps the first frame after the page's root got content.
constexpr const char* kProbe = R"(
(function () {
  const seen = () => {
    const root = document.getElementById("root");
    if (!root || !root.firstElementChild) return false;
    requestAnimationFrame(() => { document.documentElement.dataset.firstPaint = String(Date.now()); });
    return true;
  };
  new MutationObserver((_, o) => { if (seen()) o.disconnect(); }).observe(document, { subtree: true, childList: true });
})();
)";

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The page's stamp, or 0 while there is none.
int64_t Stamp(WebKitWebView* view) {
  struct Out {
    bool done = false;
    int64_t ms = 0;
  } out;
  webkit_web_view_evaluate_javascript(
      view, "document.documentElement.dataset.firstPaint || '0'", -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer data) {
        auto* o = static_cast<Out*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, nullptr);
        if (value != nullptr) {
          g_autofree char* text = jsc_value_to_string(value);
          o->ms = std::atoll(text);
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
  while (!out.done) g_main_context_iteration(nullptr, TRUE);
  return out.ms;
}

}  // namespace

int main() {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  host::TestDisplay display(env, dir / "run");
  env.Set("XDG_CONFIG_HOME", (dir / "config").string());
  if (!gtk_init_check(nullptr, nullptr) || !host::HavePageFiles()) {
    std::fprintf(stderr, "no display or no page files\n");
    return 1;
  }
  host::Host h(dir / "data", "", "", "en", dir / "support");
  GtkApplication* app = gtk_application_new("org.tavrelon.HostBench", G_APPLICATION_NON_UNIQUE);
  g_application_register(G_APPLICATION(app), nullptr, nullptr);
  std::filesystem::create_directories(dir / "icons");

  constexpr int kRounds = 6;
  std::vector<int64_t> warm;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t shown = WallMs();
    auto shell = std::make_unique<host::GtkShell>(app, h, "light", false, dir / "icons");
    h.SetShell(shell.get());
    WebKitWebView* view = shell->window().view();
    WebKitUserScript* probe = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), probe);
    webkit_user_script_unref(probe);
    webkit_web_view_reload(view);  // the probe must see the document from its start
    int64_t painted = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((painted = Stamp(view)) == 0 && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (painted == 0) {
      std::fprintf(stderr, "round %d: no first paint within 30 s\n", round);
      return 1;
    }
    std::printf("round %d: window shown to first paint with Info and SetupInfo answered: %lld ms%s\n", round,
                static_cast<long long>(painted - shown), round == 0 ? " (starts WebKit)" : "");
    if (round > 0) warm.push_back(painted - shown);
    h.SetShell(nullptr);
    shell.reset();
  }
  std::sort(warm.begin(), warm.end());
  std::printf("median of the warm rounds: %lld ms (limit 500 ms)\n", static_cast<long long>(warm[warm.size() / 2]));
  g_object_unref(app);
  return 0;
}
