// Worker::Reset: the five reset levels.
#include "base/log.h"
#include "httpserver/server.h"
#include "recording/manager.h"
#include "recording/reconcile.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/unknown_faces.h"
#include "vision/gallery/export.h"
#include "vision/gallery/store.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/errors.h"
#include "worker/hub/hub_log.h"
#include "worker/liveview/live_view.h"
#include "worker/look/look_service.h"
#include "worker/owner/owner.h"
#include "worker/recognition/recognition.h"
#include "worker/recorder/recorder.h"
#include "worker/remote/remote.h"
#include "worker/unknown/unknown_clusters.h"
#include "worker/upkeep/upkeep.h"
#include "worker/worker.h"

namespace tavrel::worker {

void Worker::ResetOwner(ResetResult& result) {
  owner_->Reset();
  liveview_->CloseLiveSessions("closed");
  // The relay link reconnects for the next owner; its sessions end.
  remote_->RestartHost();
  upkeep_->RefreshMdns();
  remote_->AnnounceNow();
  result.setup_code = owner_->NewCode();
}

ResetResult Worker::Reset(const ResetRequest& request, std::string_view via) {
  ResetResult result;
  result.level = request.level;
  if (request.confirm != WorkerId() || !KnownResetLevel(request.level)) throw Error(kErrBadReset);

  if (request.level == "factory") {
    FillResetLists(request, result);
    AskFactoryReset(via);
    log::Warn("reset", {{"level", request.level}, {"via", via}});
    return result;
  }
  if (request.level == "accounts" && request.xiaomi.value_or(true)) {
    try {
      cameras_->SignOut(cameras_->MiHome());
    } catch (const std::exception&) {
      FillResetLists(request, result, false);
      throw;
    }
  }
  FillResetLists(request, result);
  if (request.level == "owner") {
    ResetOwner(result);
  } else if (request.level == "accounts" && request.cloud.value_or(true)) {
    remote_->UnlinkCloud();
  } else if (request.level == "recognition") {
    // Without a gallery there is nobody to forget. The hub's tables let go
    // of each person the gallery deleted, in its order.
    if (auto gallery = recognition_->Gallery()) {
      for (const auto& id : gallery->ResetRecognition()) store::UnlinkPerson(*store_, id);
    }
    // Exports a crash cut short hold the people's pictures in the clear.
    gallery::SweepExports(cfg_.data_dir);
    // The strangers' faces go with the people.
    store::PruneUnknownFaces(*store_, 0);
    unknown_->DropUnknown();
    // The learned looks go with the people: the look store is erased and
    // its error fails the reset.
    if (look_) look_->Disable();
  } else if (request.level == "video") {
    // The files go with the rows, or the next reconcile would index them
    // again.
    const bool keep_pinned = request.keep_pinned.value_or(true);
    if (auto rec = recorder_->Manager()) {
      rec->Wipe(keep_pinned);
    } else {
      recording::Wipe(*store_, cfg_.data_dir, keep_pinned);
    }
  }
  log_->JournalEntry("reset", request.level, via, result.erased);
  log::Warn("reset", {{"level", request.level}, {"via", via}});
  return result;
}

}  // namespace tavrel::worker
