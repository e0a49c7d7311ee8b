// The API listener's route table: one list of rows (method, path, body
// limit, the route sets it belongs to, its handler or none) from which the
// listener's table and the route sets are built. A row whose feature is
// not built yet has no handler and answers 501 unsupported.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "httpserver/mux.h"
#include "worker/principal.h"

namespace tavrel::worker {

// Whether the request's role is explicitly the owner's or the admin
// channel's: only those see camera connections.
bool OwnerOrAdmin(const httpserver::Request& r);
// The share viewer calling, or null for any other role.
const Caller* ViewerOf(const httpserver::Request& r);

// The handlers the worker has today; an empty one counts as none.
struct ApiHandlers {
  httpserver::HandlerFunc status;  // GET /v1/status
  httpserver::HandlerFunc rename;  // PATCH /v1/worker
  httpserver::HandlerFunc reset;   // POST /v1/reset
  httpserver::HandlerFunc cloud_link;    // POST /v1/cloud/link
  httpserver::HandlerFunc cloud_unlink;  // DELETE /v1/cloud/link
  httpserver::HandlerFunc metrics;    // GET /v1/metrics
  httpserver::HandlerFunc owner;      // GET /v1/owner
  httpserver::HandlerFunc owner_put;  // PUT /v1/owner
  httpserver::HandlerFunc cameras;          // GET /v1/cameras
  httpserver::HandlerFunc cameras_refresh;  // POST /v1/cameras/refresh
  httpserver::HandlerFunc camera_update;    // PUT /v1/cameras/{did}
  httpserver::HandlerFunc providers;        // GET /v1/providers
  httpserver::HandlerFunc accounts;         // GET /v1/accounts
  httpserver::HandlerFunc account;          // GET /v1/accounts/{provider}
  httpserver::HandlerFunc account_login;    // POST /v1/accounts/{provider}/login
  httpserver::HandlerFunc account_challenge;  // POST /v1/accounts/{provider}/challenge
  httpserver::HandlerFunc account_logout;   // DELETE /v1/accounts/{provider}
  httpserver::HandlerFunc camera_create;    // POST /v1/cameras
  httpserver::HandlerFunc camera_delete;    // DELETE /v1/cameras/{did}
  httpserver::HandlerFunc camera_brands;    // GET /v1/camera-brands
  httpserver::HandlerFunc camera_discover;  // POST /v1/cameras/discover
  httpserver::HandlerFunc brand_probe;      // POST /v1/cameras/probe
  httpserver::HandlerFunc mi_login;         // POST /v1/xiaomi/login
  httpserver::HandlerFunc mi_challenge;     // POST /v1/xiaomi/challenge
  httpserver::HandlerFunc mi_status;        // GET /v1/xiaomi
  httpserver::HandlerFunc mi_logout;        // DELETE /v1/xiaomi
  httpserver::HandlerFunc get_account_key;     // GET /v1/owner/account-key
  httpserver::HandlerFunc put_account_key;     // PUT /v1/owner/account-key
  httpserver::HandlerFunc delete_account_key;  // DELETE /v1/owner/account-key
  httpserver::HandlerFunc transfer_start;       // POST /v1/owner/transfer
  httpserver::HandlerFunc transfer_cancel;      // DELETE /v1/owner/transfer
  httpserver::HandlerFunc owner_devices;        // GET /v1/owner/devices
  httpserver::HandlerFunc owner_device_add;     // POST /v1/owner/devices
  httpserver::HandlerFunc owner_device_delete;  // DELETE /v1/owner/devices/{id}
  httpserver::HandlerFunc grants;               // GET /v1/grants
  httpserver::HandlerFunc grant_put;            // POST /v1/grants
  httpserver::HandlerFunc grant_revoke;         // POST /v1/grants/revocations
  httpserver::HandlerFunc view_log;             // GET /v1/view-log
  httpserver::HandlerFunc camera_groups;        // GET /v1/camera-groups
  httpserver::HandlerFunc camera_group_create;  // POST /v1/camera-groups
  httpserver::HandlerFunc camera_group;         // GET /v1/camera-groups/{cgid}
  httpserver::HandlerFunc camera_group_update;  // PUT /v1/camera-groups/{cgid}
  httpserver::HandlerFunc camera_group_delete;  // DELETE /v1/camera-groups/{cgid}
  httpserver::HandlerFunc alarm_list;           // GET /v1/alarm-listening
  httpserver::HandlerFunc alarm_get;            // GET /v1/cameras/{did}/alarm-listening
  httpserver::HandlerFunc alarm_put;            // PUT /v1/cameras/{did}/alarm-listening
  httpserver::HandlerFunc rules;        // GET /v1/rules
  httpserver::HandlerFunc rule_create;  // POST /v1/rules
  httpserver::HandlerFunc rule;         // GET /v1/rules/{id}
  httpserver::HandlerFunc rule_replace;  // PUT /v1/rules/{id}
  httpserver::HandlerFunc rule_delete;  // DELETE /v1/rules/{id}
  httpserver::HandlerFunc rule_test;    // POST /v1/rules/{id}/test
  httpserver::HandlerFunc rule_runs;    // GET /v1/rules/{id}/runs
  httpserver::HandlerFunc action_test;  // POST /v1/actions/test
  httpserver::HandlerFunc live_create;   // POST /v1/live/sessions
  httpserver::HandlerFunc live_get;      // GET /v1/live/sessions/{id}
  httpserver::HandlerFunc playback_create;  // POST /v1/playback/sessions
  httpserver::HandlerFunc playback_get;     // GET /v1/playback/sessions/{id}
  httpserver::HandlerFunc playback_update;  // PATCH /v1/playback/sessions/{id}
  httpserver::HandlerFunc playback_delete;  // DELETE /v1/playback/sessions/{id}
  httpserver::HandlerFunc live_update;   // PATCH /v1/live/sessions/{id}
  httpserver::HandlerFunc live_delete;   // DELETE /v1/live/sessions/{id}
  httpserver::HandlerFunc live_restart;  // POST /v1/live/sessions/{id}/restart
  httpserver::HandlerFunc camera_snapshot;  // GET /v1/cameras/{did}/snapshot
  httpserver::HandlerFunc camera_keyframe;  // GET /v1/cameras/{did}/keyframe
  httpserver::HandlerFunc layouts;          // GET /v1/layouts
  httpserver::HandlerFunc layout_put;       // PUT /v1/layouts/{class}
  httpserver::HandlerFunc event_thumb;      // GET /v1/events/{id}/thumb
  httpserver::HandlerFunc notify_key;         // GET /v1/devices/{device_id}/notify-key
  httpserver::HandlerFunc notify_key_put;     // PUT /v1/devices/{device_id}/notify-key
  httpserver::HandlerFunc notify_key_delete;  // DELETE /v1/devices/{device_id}/notify-key
  httpserver::HandlerFunc device_seen;        // POST /v1/devices/{device_id}/seen
  httpserver::HandlerFunc mute;               // PUT /v1/cameras/{did}/mute
  httpserver::HandlerFunc unmute;             // DELETE /v1/cameras/{did}/mute
  httpserver::HandlerFunc alerts;             // GET /v1/alerts
  httpserver::HandlerFunc alert_ack;          // POST /v1/alerts/{id}/ack
  httpserver::HandlerFunc lock_runs;          // GET /v1/cameras/{did}/locks/{lid}/runs
  httpserver::HandlerFunc zone_runs;          // GET /v1/restricted-zones/{rzid}/runs
  httpserver::HandlerFunc audio;                // GET /v1/audio
  httpserver::HandlerFunc audio_put;            // PUT /v1/audio
  httpserver::HandlerFunc audio_test;           // POST /v1/audio/test
  httpserver::HandlerFunc worker;               // GET /v1/worker
  httpserver::HandlerFunc storage;              // GET /v1/storage
  httpserver::HandlerFunc storage_put;          // PUT /v1/storage
  httpserver::HandlerFunc camera_recording;     // PUT /v1/cameras/{did}/recording
  httpserver::HandlerFunc recording_timeline;   // GET /v1/recordings/{did}/timeline
  httpserver::HandlerFunc recording_days;       // GET /v1/recordings/{did}/days
  httpserver::HandlerFunc recording_export;     // GET /v1/recordings/{did}/export
  httpserver::HandlerFunc recordings_delete;    // DELETE /v1/recordings
  httpserver::HandlerFunc event_clip;           // GET /v1/events/{id}/clip
  httpserver::HandlerFunc event_timeline;       // GET /v1/events/{id}/timeline
  httpserver::HandlerFunc event_thumbnails;     // GET /v1/events/{id}/thumbnails
  httpserver::HandlerFunc event_frame;          // GET /v1/events/{id}/frame
  httpserver::HandlerFunc ptz;              // GET /v1/cameras/{did}/ptz
  httpserver::HandlerFunc ptz_put;          // PUT /v1/cameras/{did}/ptz
  httpserver::HandlerFunc ptz_step;         // POST /v1/cameras/{did}/ptz/step
  httpserver::HandlerFunc ptz_move;         // POST /v1/cameras/{did}/ptz/move
  httpserver::HandlerFunc ptz_stop;         // POST /v1/cameras/{did}/ptz/stop
  httpserver::HandlerFunc ptz_home;         // POST /v1/cameras/{did}/ptz/home
  httpserver::HandlerFunc ptz_home_put;     // PUT /v1/cameras/{did}/ptz/home
  httpserver::HandlerFunc ptz_presets;      // GET /v1/cameras/{did}/ptz/presets
  httpserver::HandlerFunc ptz_presets_put;  // PUT /v1/cameras/{did}/ptz/presets
  httpserver::HandlerFunc ptz_preset_goto;  // POST /v1/cameras/{did}/ptz/presets/{pid}/goto
  httpserver::HandlerFunc talk;             // GET /v1/cameras/{did}/talk
  httpserver::HandlerFunc talk_start;       // POST /v1/cameras/{did}/talk
  httpserver::HandlerFunc talk_update;      // PUT /v1/cameras/{did}/talk/{cid}
  httpserver::HandlerFunc talk_end;         // DELETE /v1/cameras/{did}/talk/{cid}
};

enum RouteSet : unsigned {
  kQuietSet = 1u << 0,       // successes under 500 ms leave no request log line
  kViewerLiveSet = 1u << 1,  // a share viewer with a usable grant may call it
  kPtzSet = 1u << 2,         // opened to a viewer by the grant's PTZ permission
  kTalkSet = 1u << 3,        // opened to a viewer by the grant's talk permission
  kViewerSet = 1u << 4,      // every viewer on a session's "api" channel may call it
  kCheckinReadSet = 1u << 5,  // also open to a session's caller that proved no key ("viewer")
};

struct ApiRow {
  std::string_view method;
  std::string_view path;
  int64_t limit;  // 0: 1 MiB
  unsigned sets;
  httpserver::HandlerFunc ApiHandlers::* handler;  // null: not built yet
};

// Answers 501 unsupported: the route exists but this build has no handler.
void Unsupported(httpserver::ResponseWriter& w, httpserver::Request& r);

// The 223 rows, in the order the table is assembled.
std::span<const ApiRow> ApiRows();

// The listener's table; rows without a handler answer 501 unsupported.
// Every row first runs AdmitCaller (localviewer.h): no handler runs for a
// request without a principal that may call the route.
// missing answers the rows without a handler (tests count with it).
httpserver::RouteTable ApiRoutes(const ApiHandlers& handlers, const httpserver::HandlerFunc& missing = Unsupported);

// The route sets, built once from ApiRows (the quiet set also holds the
// admin pipe's polled routes).
const std::unordered_set<std::string>& QuietRoutes();
const std::unordered_set<std::string>& ViewerLiveRoutes();
// The common routes of every viewer on a session's "api" channel, and the
// check-in reads opened there to a caller that proved no key.
const std::unordered_set<std::string>& ViewerRoutes();
const std::unordered_set<std::string>& CheckinReadRoutes();
const std::unordered_set<std::string>& PtzRoutes();
const std::unordered_set<std::string>& TalkRoutes();


}  // namespace tavrel::worker
