// Who watches a live session, as the viewer registry records it, and the
// one test of whether two requests come from the same party.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json_fwd.h"
#include "worker/shares/grantview.h"

namespace tavrel::httpserver {
class Request;
class ResponseWriter;
}  // namespace tavrel::httpserver
namespace tavrel::live {
class RtcSession;
}

namespace tavrel::worker {

struct ViewerEntry {
  std::string kind = {};  // "owner" or "shared"
  std::string name = {};  // "owner" or the owner's device name, or the grant's account id
  int64_t since_ms = 0;
  std::shared_ptr<const GrantView> view = {};  // none for the owner
  bool cloud_owner = false;                    // an owner session that came through the cloud
  base::Bytes offer_key = {};                  // the owner key that signed that session's offer
  bool remote = false;                         // opened through the cloud (owner or shared)
};

// The tag of a remote owner's session: the owner key that signed its offer.
// (A shared viewer's session, local or remote, is tagged with its
// GrantView; a local owner's session has no tag.)
struct OwnerSession {
  base::Bytes key;
};

// Both none (the owner), or two views whose grants carry the same account
// id: one party, which may see the other's sessions.
bool SamePlaybackViewer(const GrantView* a, const GrantView* b);

// A share viewer sees a camera's recordings only with "playback" and only
// for the cameras of its share: false after answering 403 "this share does
// not include playback" or 404 "no such camera"; the owner always may.
bool MayViewPlayback(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& did);
// Whether the caller may use playback at all, asked before a handler reads
// the request's query or body (who may call comes first): a share viewer
// without "playback" gets 403 with refusal and false; anyone else true.
inline constexpr char kNoPlayback[] = "this share does not include playback";
bool PlaybackAllowed(httpserver::ResponseWriter& w, const httpserver::Request& r,
                     std::string_view refusal = kNoPlayback);
// A share viewer sees only the cameras of its share: false after answering
// 404 "no such camera"; the owner always may.
bool MayViewCamera(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& did);

// The slot states of a WebRTC session as the session routes answer them.
json::Json SlotsJson(const live::RtcSession& s);

}  // namespace tavrel::worker
