// The bridge between the page and Host: one script-message handler with
// reply ("tavrelHost"), a shim that gives the page Host.<Method>(...), and
// the page events.
//
// A message is answered only while the view shows the host's own page
// (tavrel-host://app/); its method runs on a bounded pool of worker threads,
// never on the main loop, and the reply goes back on the main loop: the
// result as JSON text, or the error's text.
//
// Threading: made, attached and destroyed on the main loop. Emit may be
// called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "base/json_fwd.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

namespace tavrel::host {

class Host;

// Worker threads that run the page's calls, and how many calls may wait.
inline constexpr size_t kBridgeWorkers = 4;
inline constexpr size_t kBridgeQueue = 64;
// The only origin whose messages are answered.
inline constexpr const char* kAppPrefix = "tavrel-host://app/";

class Bridge {
 public:
  // Registers the handler and the shim on the view's content manager.
  Bridge(Host& host, WebKitWebView* view);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Hands the page the event: window.__tavrelHostEvent(name, "<JSON>").
  void Emit(const std::string& name, const json::Json& payload);

 private:
  struct Job;
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self);
  void Enqueue(Job job);
  void Work(std::stop_token stop);

  Host& host_;
  WebKitWebView* view_;

  std::mutex mu_;  // guards queue_
  std::condition_variable_any wake_;
  std::deque<Job> queue_;
  std::vector<std::jthread> workers_;
};

}  // namespace tavrel::host
