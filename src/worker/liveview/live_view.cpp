// The live view service's making and its routes.
#include "worker/liveview/live_view.h"

#include "worker/hub/routes.h"

namespace tavrel::worker {

LiveView::LiveView(LiveViewOptions options)
    : opts_(std::move(options)), store_(*opts_.store), clock_(*opts_.clock), cameras_(*opts_.cameras) {}

void LiveView::BindRoutes(RouteBindings& b) {
  b.Bind("POST", "/v1/live/sessions", this, &LiveView::HandleLiveCreate);
  b.Bind("GET", "/v1/live/sessions/{id}", this, &LiveView::HandleLiveGet);
  b.Bind("PATCH", "/v1/live/sessions/{id}", this, &LiveView::HandleLiveUpdate);
  b.Bind("DELETE", "/v1/live/sessions/{id}", this, &LiveView::HandleLiveDelete);
  b.Bind("POST", "/v1/live/sessions/{id}/restart", this, &LiveView::HandleLiveRestart);
  b.Bind("GET", "/v1/cameras/{did}/snapshot", this, &LiveView::HandleCameraSnapshot);
  b.Bind("GET", "/v1/cameras/{did}/keyframe", this, &LiveView::HandleCameraKeyframe);
  b.Bind("GET", "/v1/layouts", this, &LiveView::HandleLayouts);
  b.Bind("PUT", "/v1/layouts/{class}", this, &LiveView::HandleLayoutPut);
  b.Bind("GET", "/v1/events/{id}/thumb", this, &LiveView::HandleEventThumb);
}

}  // namespace tavrel::worker
