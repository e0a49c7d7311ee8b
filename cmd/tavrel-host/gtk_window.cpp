#include "gtk_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "gtk_bridge.h"

namespace tavrel::host {
namespace {

constexpr const char* kScheme = "tavrel-host";
constexpr const char* kResourceRoot = "/org/tavrelon/host/dist";

const char* ContentType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void Fail(WebKitURISchemeRequest* request, const char* why) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Serves the compiled-in page files; only the host "app", only files that
// exist in the resource tree.
void ServeApp(WebKitURISchemeRequest* request, gpointer) {
  g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr || g_strcmp0(g_uri_get_host(uri), "app") != 0) return Fail(request, "not found");
  std::string path = g_uri_get_path(uri);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) return Fail(request, "not found");
  const std::string resource = kResourceRoot + path;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return Fail(request, "not found");
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(response, ContentType(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Set here too: the headers given below replace the type set above, and
  // under nosniff a style sheet without its type is dropped.
  soup_message_headers_append(headers, "Content-Type", ContentType(path));
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Navigation stays on the app scheme; new windows are never opened.
gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !g_str_has_prefix(uri, kAppPrefix)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* NoNewWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean HideOnClose(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;  // the window is kept; only quitting ends it
}

void RegisterScheme(WebKitWebContext* context) {
  static bool done = false;
  if (done) return;
  done = true;
  webkit_web_context_register_uri_scheme(context, kScheme, ServeApp, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, Host& host, const std::string& theme, bool hidden) {
  WebKitWebContext* context = webkit_web_context_get_default();
  RegisterScheme(context);

  window_ = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window_), "Tavrelon Host");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
  gtk_widget_set_size_request(window_, 1040, 700);
  g_signal_connect(window_, "delete-event", G_CALLBACK(HideOnClose), nullptr);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  const GdkRGBA background{244 / 255.0, 244 / 255.0, 244 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(DecidePolicy), nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(NoNewWindow), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  bridge_ = std::make_unique<Bridge>(host, view_);
  g_autofree char* escaped = g_uri_escape_string(theme.c_str(), nullptr, FALSE);
  const std::string url = std::string(kAppPrefix) + "index.html?theme=" + escaped;
  webkit_web_view_load_uri(view_, url.c_str());

  gtk_widget_show(GTK_WIDGET(view_));
  if (!hidden) Show();
}

MainWindow::~MainWindow() = default;

void MainWindow::Show() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::Hide() { gtk_widget_hide(window_); }

}  // namespace tavrel::host
