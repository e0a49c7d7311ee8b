// The main window: a WebKit view of the host's own page, served from the
// compiled-in frontend on the tavrel-host scheme, with the bridge attached.
//
// The view answers only its own page: navigation outside the app scheme is
// refused, new windows are never made, every reply of the scheme carries a
// strict Content-Security-Policy, and developer extras are off. Closing the
// window hides it.
//
// Threading: main loop only.
#pragma once

#include <memory>
#include <string>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tavrel::host {

class Bridge;
class Host;

// What every reply of the app scheme carries.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; frame-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

class MainWindow {
 public:
  // Registers the scheme (once per process) and builds the window, hidden
  // when asked; the page is "tavrel-host://app/index.html?theme=<theme>".
  MainWindow(GtkApplication* app, Host& host, const std::string& theme, bool hidden);
  ~MainWindow();

  void Show();
  void Hide();
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  Bridge& bridge() { return *bridge_; }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace tavrel::host
