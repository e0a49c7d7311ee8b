#include "gtk_bridge.h"

#include <webkit2/webkit2.h>

#include "api_error.h"
#include "base/json.h"
#include "gtk_main_loop.h"
#include "host.h"
#include "methods.h"

namespace tavrel::host {

struct Bridge::Job {
  std::string name;
  std::string args;
  WebKitScriptMessageReply* reply = nullptr;  // a reference of ours
  JSCContext* context = nullptr;              // a reference of ours: where the reply's value lives
};

namespace {

// The message's name and argument list, or the error the page gets.
struct Message {
  std::string name, args;
};

Message Decode(JSCValue* value) {
  if (!jsc_value_is_string(value)) throw InvalidRequest("bad message");
  g_autofree char* text = jsc_value_to_string(value);
  const std::string_view view(text);
  // Room for the name and the envelope around a list at its limit.
  if (view.size() > kMaxArgsBytes + 1024) throw InvalidRequest("arguments too large");
  json::Json m;
  try {
    m = json::Parse(view);
  } catch (const std::exception&) {
    throw InvalidRequest("bad message");
  }
  if (!m.is_object() || m.size() != 2 || !m.contains("name") || !m["name"].is_string() || !m.contains("args") ||
      !m["args"].is_array()) {
    throw InvalidRequest("bad message");
  }
  return {m["name"].get<std::string>(), m["args"].dump()};
}

bool ShowsOwnPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && g_str_has_prefix(uri, kAppPrefix);
}

void ReplyError(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

std::string ShimScript() {
  g_autoptr(GBytes) bytes =
      g_resources_lookup_data("/org/tavrelon/host/shim.js", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return "";
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
}

}  // namespace

Bridge::Bridge(Host& host, WebKitWebView* view) : host_(host), view_(view) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string shim = ShimScript();
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-with-reply-received::tavrelHost", G_CALLBACK(OnMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tavrelHost", nullptr);
  for (size_t i = 0; i < kBridgeWorkers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
}

Bridge::~Bridge() {
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();
  for (auto& job : queue_) {
    ReplyError(job.reply, "not_running: the host is closing");
    webkit_script_message_reply_unref(job.reply);
    g_object_unref(job.context);
  }
}

gboolean Bridge::OnMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  // Only the host's own page may call: anything else that got loaded
  // gets no answer worth having.
  if (!ShowsOwnPage(self->view_)) {
    ReplyError(reply, "invalid_request: not the host's page");
    return TRUE;
  }
  Message m;
  try {
    m = Decode(message);
    if (!KnownMethod(m.name)) throw InvalidRequest("unknown method");
  } catch (const std::exception& e) {
    ReplyError(reply, e.what());
    return TRUE;
  }
  self->Enqueue({std::move(m.name), std::move(m.args), webkit_script_message_reply_ref(reply),
                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
  return TRUE;
}

void Bridge::Enqueue(Job job) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < kBridgeQueue) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  ReplyError(job.reply, "busy: too many calls at once");
  webkit_script_message_reply_unref(job.reply);
  g_object_unref(job.context);
}

void Bridge::Work(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    bool ok = true;
    std::string text;
    try {
      text = CallMethod(host_, job.name, job.args).dump();
    } catch (const std::exception& e) {
      ok = false;
      text = e.what();
    }
    PostToMain([job, ok, text = std::move(text)] {
      if (ok) {
        // The result travels as a JSON text in a string value: the page
        // parses it, nothing of the hub's is ever run as script.
        JSCValue* value = jsc_value_new_string(job.context, text.c_str());
        webkit_script_message_reply_return_value(job.reply, value);
        g_object_unref(value);
      } else {
        ReplyError(job.reply, text);
      }
      webkit_script_message_reply_unref(job.reply);
      g_object_unref(job.context);
    });
  }
}

void Bridge::Emit(const std::string& name, const json::Json& payload) {
  // Both arguments are JSON string literals (ASCII only), so no hub text can
  // end the call or start a statement of its own.
  const std::string script =
      "window.__tavrelHostEvent(" + json::Json(name).dump(-1, ' ', true) + ", " +
      json::Json(payload.dump(-1, ' ', false, json::Json::error_handler_t::replace)).dump(-1, ' ', true) + ");";
  WebKitWebView* view = view_;
  PostToMain([view, script] {
    if (!ShowsOwnPage(view)) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace tavrel::host
