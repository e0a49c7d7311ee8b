// The window, bridge and tray in-process under Xvfb with a session bus of
// the test's own: WebKitGTK runs the host's page and the test calls Host
// from it, as the page does.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "display_testing.h"
#include "gtk_app.h"
#include "gtk_bridge.h"
#include "gtk_shell.h"
#include "gtk_tray.h"
#include "gtk_window.h"
#include "host.h"
#include "offline_testing.h"
#include "testkit/netns.h"
#include "testkit/page_server.h"
#include "testkit/process.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::host {
namespace {

using std::chrono::seconds;

// Runs the main loop until done() or the limit; the last done().
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs fn on another thread, as the bridge's workers call Host, while the
// main loop goes on.
void OffMain(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  Pump([&] { return done.load(); });
  t.join();
}

class WindowPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<TestDisplay>(env_, dir_ / "run");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(HavePageFiles());

    host_ = std::make_unique<Host>(dir_ / "data", Tavrel(), "", Lang(), dir_ / "support");
    app_ = gtk_application_new("org.tavrelon.HostTest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    std::filesystem::create_directories(dir_ / "icons");
    shell_ = std::make_unique<GtkShell>(app_, *host_, "dark", false, dir_ / "icons");
    host_->SetShell(shell_.get());
    ASSERT_TRUE(Pump([&] { return PageReady(); })) << Uri();
  }

  virtual std::string Lang() const { return "en"; }
  // The console program the host runs; none by default.
  virtual std::string Tavrel() const { return ""; }

  void TearDown() override {
    if (shell_) host_->SetShell(nullptr);
    shell_.reset();
    if (app_) g_object_unref(app_);
  }

  WebKitWebView* View() { return shell_->window().view(); }
  std::string Uri() {
    const char* u = webkit_web_view_get_uri(View());
    return u ? u : "";
  }
  bool PageReady() { return !webkit_web_view_is_loading(View()) && Uri().starts_with(kAppPrefix); }

  // Runs an async function body in the page and returns its result as JSON
  // text, or "exception: ..." when it threw.
  std::string Js(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        View(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
          if (v == nullptr) {
            o->text = std::string("exception: ") + (err ? err->message : "?");
            if (err) g_error_free(err);
          } else {
            char* json = jsc_value_to_json(v, 0);
            o->text = json ? json : "undefined";
            g_free(json);
            g_object_unref(v);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(Pump([&] { return out.done; }, seconds(30))) << body;
    return out.text;
  }

  // The tray's menu as a dbusmenu client reads it, over the session bus.
  std::string MenuLayout() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    EXPECT_NE(bus, nullptr);
    if (bus == nullptr) return "";
    const std::string me = g_dbus_connection_get_unique_name(bus);
    g_object_unref(bus);
    GSubprocess* gdbus = g_subprocess_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE), nullptr,
        "gdbus", "call", "--session", "--dest", me.c_str(), "--object-path",
        "/org/ayatana/NotificationItem/tavrel_host/Menu", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
        "-1", "[]", nullptr);
    EXPECT_NE(gdbus, nullptr);
    if (gdbus == nullptr) return "";
    bool done = false;
    char* layout = nullptr;
    std::pair<bool*, char**> out{&done, &layout};
    g_subprocess_communicate_utf8_async(
        gdbus, nullptr, nullptr,
        [](GObject* p, GAsyncResult* r, gpointer data) {
          auto* o = static_cast<std::pair<bool*, char**>*>(data);
          g_subprocess_communicate_utf8_finish(G_SUBPROCESS(p), r, o->second, nullptr, nullptr);
          *o->first = true;
        },
        &out);
    EXPECT_TRUE(Pump([&] { return done; }));
    const std::string text = layout ? layout : "";
    g_free(layout);
    g_object_unref(gdbus);
    return text;
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
  std::unique_ptr<TestDisplay> display_;
  std::unique_ptr<Host> host_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<GtkShell> shell_;
};

TEST_F(WindowPeerTest, CallsRoundTripAndFailuresRejectWithTheirText) {
  EXPECT_EQ(Uri(), "tavrel-host://app/index.html?theme=dark");
  const json::Json info = json::Parse(Js("return await Host.Info();"));
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["data_dir"], (dir_ / "data").string());
  const std::string catching = "try { await %s; return 'resolved'; } catch (e) { return String(e); }";
  const struct {
    std::string call, want;
  } cases[] = {
      {"Host.Journal()", "not_running"},
      {"Host.SetGrantBlocked('a/b', true)", "invalid_request: bad grant id"},
      {"Host.SetGrantBlocked('g1')", "invalid_request: bad arguments"},
      {"Host.Nope()", "invalid_request: unknown method"},
      {"Host.MoveData('x'.repeat(1 << 20))", "invalid_request: arguments too large"},
      {"Host.MoveToApplications()", "invalid_request: nothing to move"},
      {"Host.HideWindow()", "resolved"},
  };
  for (const auto& c : cases) {
    std::string body = catching;
    body.replace(body.find("%s"), 2, c.call);
    EXPECT_EQ(Js(body), json::Json(c.want).dump()) << c.call;
  }
  EXPECT_FALSE(gtk_widget_get_visible(shell_->window().widget()));
}

TEST_F(WindowPeerTest, EveryEventArrivesAsAValue) {
  Js("window.seen = []; for (const n of ['fetch', 'page', 'refresh', 'sheet', 'wizstep'])"
     " tavrelHost.on(n, (v) => seen.push([n, v])); return true;");
  // Hub text with quotes, a script end tag and line separators stays text.
  const json::Json tricky = {{"name", "\"</script><script>window.hit=1</script>\u2028\u2029'"}, {"n", 3}};
  shell_->Emit("fetch", tricky);
  shell_->Emit("page", "setup");
  shell_->Emit("refresh", nullptr);
  shell_->Emit("sheet", "reset");
  shell_->Emit("wizstep", {{"step", 2}});
  std::string seen;
  ASSERT_TRUE(Pump([&] { return json::Parse(seen = Js("return seen;")).size() == 5; }));
  const json::Json want =
      json::Json::array({json::Json::array({"fetch", tricky}), json::Json::array({"page", "setup"}),
                         json::Json::array({"refresh", nullptr}), json::Json::array({"sheet", "reset"}),
                         json::Json::array({"wizstep", {{"step", 2}}})});
  EXPECT_EQ(json::Parse(seen), want);
  EXPECT_EQ(Js("return window.hit === undefined;"), "true");
  // ShowWindow with a page name shows the window and tells the page.
  OffMain([&] { host_->ShowWindow("storage"); });
  ASSERT_TRUE(Pump([&] { return json::Parse(Js("return seen.length;")) == 6; }));
  EXPECT_EQ(json::Parse(Js("return seen[5];")), (json::Json{"page", "storage"}));
}

// The built page itself in WebKitGTK: with setup done and no hub it opens
// the main window on Setup with the banner, styled and in the host's theme.
TEST_F(WindowPeerTest, TheBuiltPageShowsTheMainWindowWithoutAHub) {
  host_->FinishSetup();
  webkit_web_view_reload(View());
  ASSERT_TRUE(Pump([&] { return PageReady(); })) << Uri();
  const json::Json seen =
      json::Parse(Js("for (let i = 0; i < 400; i++) {"
                     "  if (document.querySelector('.banner')) break;"
                     "  await new Promise((ok) => setTimeout(ok, 25));"
                     "}"
                     "return { text: document.body.innerText, theme: document.documentElement.dataset.theme,"
                     "  page: document.querySelector('main')?.dataset.page ?? '',"
                     "  sidebar: getComputedStyle(document.querySelector('.sidebar') ?? document.body).display,"
                     "  qr: document.querySelectorAll('svg.qr').length };"));
  const std::string text = seen["text"].get<std::string>();
  EXPECT_NE(text.find("The worker is not running on this data directory."), std::string::npos) << text;
  EXPECT_NE(text.find("None yet"), std::string::npos) << text;
  EXPECT_NE(text.find("Owner and Devices"), std::string::npos) << text;
  EXPECT_EQ(seen["page"], "setup");
  EXPECT_EQ(seen["theme"], "dark");
  // The style sheet applies (it needs its type under nosniff).
  EXPECT_EQ(seen["sidebar"], "flex");
  EXPECT_EQ(seen["qr"], 0);
}

TEST_F(WindowPeerTest, OtherPagesCannotReachTheBridge) {
  std::atomic<int> hits{0};
  testkit::PageServer server([&](const std::string&, const std::string&, const std::string&) {
    ++hits;
    return std::string("<script>webkit.messageHandlers.tavrelHost.postMessage('{}')</script>");
  });
  // A frame, a new window and a navigation toward it, each refused.
  Js("const f = document.createElement('iframe'); f.src = '" + server.url() +
     "'; document.body.appendChild(f); window.open('" + server.url() + "'); return true;");
  webkit_web_view_load_uri(View(), server.url().c_str());
  Pump([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(hits.load(), 0);
  EXPECT_TRUE(Uri().starts_with(kAppPrefix)) << Uri();
  // A link in the page is refused the same way, and the bridge still works.
  Js("location.href = '" + server.url() + "'; return true;");
  Pump([] { return false; }, std::chrono::milliseconds(1000));
  EXPECT_EQ(hits.load(), 0);
  EXPECT_EQ(json::Parse(Js("return await Host.Language();")), "en");
  // No inline script runs on the app scheme.
  EXPECT_EQ(Js("const s = document.createElement('script'); s.textContent = 'window.inl = 1';"
               " document.body.appendChild(s); return window.inl === undefined;"),
            "true");
}

TEST_F(WindowPeerTest, ClosingHidesAndTheTrayStays) {
  Js("window.marker = 42; return true;");
  GtkWidget* window = shell_->window().widget();
  ASSERT_TRUE(gtk_widget_get_visible(window));
  gtk_window_close(GTK_WINDOW(window));
  Pump([&] { return !gtk_widget_get_visible(window); });
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_EQ(app_indicator_get_status(shell_->tray().indicator()), APP_INDICATOR_STATUS_ACTIVE);

  const std::string text = MenuLayout();
  for (const char* label : {"Tavrelon is not running", "Open Tavrelon Host", "Pairing Code…", "Open Video Folder",
                            "Pause Recording", "Restart Service", "Quit Tavrelon Host"}) {
    EXPECT_NE(text.find(label), std::string::npos) << label << "\n" << text;
  }
  // The pause item waits for an answer; restart needs the console program.
  EXPECT_NE(text.find("{'enabled': <false>, 'label': <'Pause Recording'>}"), std::string::npos) << text;
  EXPECT_NE(text.find("{'enabled': <false>, 'label': <'Restart Service'>}"), std::string::npos) << text;

  OffMain([&] { host_->ShowWindow(""); });
  Pump([&] { return gtk_widget_get_visible(window); });
  EXPECT_TRUE(gtk_widget_get_visible(window));
  EXPECT_EQ(Js("return window.marker;"), "42");  // the same page, not a reload
}

// The whole menu changes with the wizard's language, through dbusmenu as a
// tray host reads it, and back.
TEST_F(WindowPeerTest, TheTrayMenuFollowsALanguageChange) {
  const std::vector<std::string> english = {"Tavrelon is not running", "Open Tavrelon Host", "Pairing Code…",
                                            "Open Video Folder",       "Pause Recording",    "Restart Service",
                                            "Quit Tavrelon Host"};
  const std::vector<std::string> vietnamese = {"Tavrelon không chạy", "Mở Tavrelon Host",  "Mã ghép nối…",
                                               "Mở thư mục video",    "Tạm dừng ghi hình", "Khởi động lại dịch vụ",
                                               "Thoát Tavrelon Host"};
  auto shows = [&](const std::vector<std::string>& labels, const std::vector<std::string>& others) {
    std::string text;
    const bool ok = Pump(
        [&] {
          text = MenuLayout();
          for (const auto& l : labels)
            if (text.find(l) == std::string::npos) return false;
          for (const auto& l : others)
            if (text.find(l) != std::string::npos) return false;
          return true;
        },
        seconds(10));
    EXPECT_TRUE(ok) << text;
  };
  shows(english, vietnamese);
  OffMain([&] { host_->SetLanguage("vi"); });
  shows(vietnamese, english);
  OffMain([&] { host_->SetLanguage("en"); });
  shows(english, vietnamese);
}

// The built console in a network namespace with loopback only: the wizard's
// components step, reached on a fresh install, downloads by itself and
// says there is no internet, with a way to try again.
class OfflineWindowPeerTest : public WindowPeerTest {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for a network namespace";
    offline_ = std::make_unique<testkit::Netns>(testkit::UniqueName("hwo"));
    ClearProxies(env_);
    console_ = WriteOfflineConsole(dir_ / "bin", *offline_);
    WindowPeerTest::SetUp();
  }
  std::string Tavrel() const override { return console_.string(); }

  std::filesystem::path console_;

  std::unique_ptr<testkit::Netns> offline_;
};

TEST_F(OfflineWindowPeerTest, TheComponentsStepSaysThereIsNoInternet) {
  ASSERT_TRUE(Pump([&] { return Js("return !!document.querySelector('main.wizard-main');") == "true"; }));
  shell_->Emit("wizstep", "2");
  std::string text;
  ASSERT_TRUE(Pump(
      [&] {
        text = json::Parse(Js("return document.body.innerText;")).get<std::string>();
        return text.find("No internet connection.") != std::string::npos;
      },
      seconds(90)))
      << text;
  EXPECT_NE(text.find("Try again"), std::string::npos) << text;
  EXPECT_EQ(text.find("failed to download"), std::string::npos) << text;
  EXPECT_EQ(text.find("Couldn't resolve"), std::string::npos) << text;
  EXPECT_EQ(host_->lastFetchError().substr(0, 9), "offline: ") << host_->lastFetchError();
}

class VietnameseWindowPeerTest : public WindowPeerTest {
 protected:
  std::string Lang() const override { return "vi"; }
};

TEST_F(VietnameseWindowPeerTest, TrayMenuSpeaksTheHostsLanguage) {
  const std::string text = MenuLayout();
  for (const char* label : {"Tavrelon không chạy", "Mở Tavrelon Host", "Mã ghép nối…", "Mở thư mục video",
                            "Tạm dừng ghi hình", "Khởi động lại dịch vụ", "Thoát Tavrelon Host"}) {
    EXPECT_NE(text.find(label), std::string::npos) << label << "\n" << text;
  }
  EXPECT_EQ(text.find("Open Tavrelon Host"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::host
