#include "worker/look/look_wiring.h"

#include "base/log.h"
#include "vision/models/fetch.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {

LookOptions WorkerLookOptions(store::Store& store, base::Clock& clock, const std::string& time_zone, Recognition& rec,
                              ViewService* views) {
  LookOptions o;
  o.store = &store;
  o.clock = &clock;
  o.zone = base::Zone::NamedOrLocal(time_zone);
  o.dir = store.Dir() / "gallery" / "look";
  o.gallery = [&rec] { return rec.Gallery(); };
  o.views = views;
  o.camera_name = [&rec](const std::string& did) { return rec.CameraName(did); };
  analysis::Vision* v = rec.vision();
  if (v == nullptr) return o;
  o.has_deep = [v] { return v->GetLookDescriber()->HasDeep(); };
  o.load_look = [v] { return v->LoadLook(); };
  o.describer = [v]() -> std::optional<look::Describer> { return v->GetLookDescriber()->Current(); };
  o.fetch = [dir = v->models_dir()](std::stop_token stop) {
    vision::models::FetchOptions fo;
    fo.stop = std::move(stop);
    vision::models::Fetch(dir, {kDeepAsset}, fo);
  };
  return o;
}

}  // namespace tavrel::worker
