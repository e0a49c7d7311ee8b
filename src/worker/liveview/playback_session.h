// One playback session's record, shared by the session table and the
// playback routes.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "live/rtc_session.h"
#include "recording/manager.h"
#include "recording/player.h"
#include "worker/liveview/playback_sessions.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {

struct Playbacks::Session {
  std::string id;  // "pb_" and 24 hex digits
  std::shared_ptr<const GrantView> view;       // the shared viewer's; none for the owner
  std::shared_ptr<recording::Manager> rec;     // outlives the player
  std::shared_ptr<recording::Player> player;
  std::shared_ptr<live::RtcSession> sess;      // its own WebRTC session, or none
  std::stop_source ended;                      // wakes the watcher to end the session
  std::atomic<bool> closed{false};

  // The viewer's account id; empty for the owner.
  std::string Account() const { return view ? view->Current().account_id : std::string(); }
  // The first call closes the own WebRTC session ("closed") and the player
  // and wakes the watcher; later calls, from any thread, do nothing.
  void Close() {
    if (closed.exchange(true)) return;
    ended.request_stop();
    if (sess) sess->CloseFor(std::string(live::kReasonClosed));
    player->Close();
  }
};

}  // namespace tavrel::worker
