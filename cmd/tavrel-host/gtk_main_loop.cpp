#include "gtk_main_loop.h"

#include <glib.h>

#include <exception>
#include <future>
#include <memory>

namespace tavrel::host {
namespace {

gboolean RunOnce(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

}  // namespace

void PostToMain(std::function<void()> fn) {
  // Always queued: g_main_context_invoke would run it on this thread
  // whenever the main loop happens not to hold the context.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunOnce, new std::function<void()>(std::move(fn)), nullptr);
}

void RunOnMain(const std::function<void()>& fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  PostToMain([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

}  // namespace tavrel::host
