// GET /v1/layouts and PUT /v1/layouts/{class}: the owner's two layouts in
// the store's meta table, each change handed to the owner's state channels.
#include "base/log.h"
#include "httpserver/reply.h"
#include "worker/hub/routes.h"
#include "worker/liveview/layouts.h"
#include "worker/liveview/live_view.h"

namespace tavrel::worker {
namespace {

constexpr const char* kClasses[] = {"compact", "regular"};

bool KnownClass(const std::string& c) { return c == kClasses[0] || c == kClasses[1]; }

}  // namespace

json::Json LiveView::StoredLayout(const std::string& layout_class) {
  std::string stored;
  try {
    stored = store_.Meta("layout_" + layout_class);
  } catch (const std::exception& e) {
    log::Warn("layout not read", {{"kind", KindOf(e)}});
  }
  if (!stored.empty()) {
    try {
      return json::Parse(stored);
    } catch (const std::exception&) {
      // Not JSON: the class's default stands in.
    }
  }
  return json::Parse(DefaultLayout(layout_class));
}

void LiveView::HandleLayouts(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (ViewerOf(r) != nullptr) return httpserver::WriteError(w, 403, "forbidden", "layouts are the owner's");
  httpserver::WriteJson(w, 200, {{"compact", StoredLayout("compact")}, {"regular", StoredLayout("regular")}});
}

void LiveView::HandleLayoutPut(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Layout layout;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) { layout = DecodeLayout(body); })) return;
  const std::string layout_class = r.PathValue("class");
  if (!KnownClass(layout_class)) return httpserver::WriteError(w, 404, "not_found", "no such layout class");
  const LayoutProblem problem = CheckLayout(layout);
  if (!problem.message.empty()) {
    json::Json extra = json::Json::object();
    if (problem.index) extra["index"] = *problem.index;
    return httpserver::WriteError(w, 422, "invalid_layout", problem.message, extra);
  }
  const json::Json stored = EncodeLayout(layout);
  try {
    store_.SetMeta("layout_" + layout_class, stored.dump());
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "layouts", e);
  }
  opts_.neighbours()->PublishLayout(layout_class, stored.dump());
  httpserver::WriteJson(w, 200, stored);
}

}  // namespace tavrel::worker
