#include "cloud/remote_sessions.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "cloud/identity.h"
#include "live/errors.h"
#include "live/rtc_errors.h"
#include "live/rtc_offer.h"
#include "live/slot_state.h"

namespace tavrel::cloud {
namespace {

constexpr std::string_view kBusy = "too many sessions, or session id reused";

// The one message each code may carry to the cloud: never the text of the
// error underneath, which may name addresses or files.
std::string_view MessageOf(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kMessages[] = {
      {"codecs", "this viewer cannot receive the camera's codec"},
      {"forbidden", "this account may not view this mini PC"},
      {"camera_offline", "camera cannot be reached"},
      {"invalid_request", "offer or tracks not acceptable"},
      {"camera_not_found", "no such camera"},
      {"session_not_found", "no such session on the mini PC"},
      {"xiaomi_not_signed_in", "the mini PC is not signed in to Mi Home"},
  };
  for (const auto& [c, m] : kMessages) {
    if (c == code) return m;
  }
  return kBusy;
}

// An opening that failed with a viewer code.
class OpenFailure : public Error {
 public:
  explicit OpenFailure(std::string code) : Error("remote session: " + code), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

RelayRecord ErrorRecord(const std::string& session, std::string_view code, std::string_view message) {
  RelayRecord r;
  r.type = "error";
  r.session = session;
  r.code = std::string(code);
  r.message = std::string(message);
  return r;
}

RelayRecord ErrorRecordOf(const std::string& session, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AccessError& e) {
    return ErrorRecord(session, e.code(), e.message());
  } catch (const OpenFailure& e) {
    return ErrorRecord(session, e.code(), MessageOf(e.code()));
  } catch (...) {
    return ErrorRecord(session, "forbidden", MessageOf("forbidden"));
  }
}

std::string CodeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (IsSentinel(e, live::kErrBadRequest)) return "invalid_request";
  } catch (...) {
  }
  return live::StreamErrorCode(error);
}

}  // namespace

std::pair<std::string, std::string> OfferViewer(const RelayRecord& offer) {
  std::string device = offer.viewer ? offer.viewer->device_id : "";
  std::string account = offer.viewer && !offer.viewer->account_id.empty() ? offer.viewer->account_id : offer.account_id;
  return {std::move(device), std::move(account)};
}

struct RelaySessions::Entry {
  std::string device, account;
  std::shared_ptr<live::RtcSession> rtc;  // set once open
  bool canceled = false;                  // ended while opening
};

RelaySessions::RelaySessions(RemoteSessionHooks hooks, std::shared_ptr<const Identity> identity, base::Clock& clock)
    : hooks_(std::move(hooks)), identity_(std::move(identity)), clock_(clock) {}

RelaySessions::~RelaySessions() { watchers_.StopAndJoin(); }

void RelaySessions::Offer(const RelayRecord& offer, const RelaySend& send, std::stop_token connection) {
  if (offer.session.empty()) return;
  if (offer.restart) {
    Restart(offer, send);
  } else {
    First(offer, send, connection);
  }
}

void RelaySessions::First(const RelayRecord& offer, const RelaySend& send, std::stop_token connection) {
  const std::string& id = offer.session;
  auto entry = std::make_shared<Entry>();
  std::tie(entry->device, entry->account) = OfferViewer(offer);
  {
    std::lock_guard lock(mu_);
    // A connection that ended has had its sessions closed; nothing may be
    // entered for it afterwards.
    if (connection.stop_requested()) return;
    if (sessions_.contains(id) || sessions_.size() >= kMaxRemoteSessions) {
      send(ErrorRecord(id, "busy", kBusy));
      return;
    }
    sessions_[id] = entry;
  }

  std::shared_ptr<live::RtcSession> rtc;
  std::exception_ptr failure;
  try {
    rtc = OpenFor(offer);
  } catch (...) {
    failure = std::current_exception();
  }

  bool ended = false;
  {
    std::lock_guard lock(mu_);
    ended = entry->canceled;
    if (failure || ended) {
      if (auto it = sessions_.find(id); it != sessions_.end() && it->second == entry) sessions_.erase(it);
    } else {
      entry->rtc = rtc;
    }
  }
  if (failure) {
    send(ErrorRecordOf(id, failure));
    return;
  }
  if (ended) {
    rtc->CloseFor("bye");
    return;
  }
  send(Answer(id, *rtc, rtc->answer()));
  Watch(id, entry, send);
}

std::shared_ptr<live::RtcSession> RelaySessions::OpenFor(const RelayRecord& offer) {
  auto [device, account] = OfferViewer(offer);
  live::SessionOptions options;
  options.id = offer.session;
  options.viewer = device;
  options.via = "cloud";

  if (!hooks_.authorize) throw OpenFailure("forbidden");
  Access access;
  try {
    access = hooks_.authorize(ViewerOffer{offer.session, offer.sdp, account, offer.viewer_sig, device,
                                          offer.viewer ? offer.viewer->name : ""});
  } catch (const AccessError&) {
    throw;
  } catch (const std::exception& e) {
    log::Warn("tavrel: remote viewer not admitted", {log::Err(e)});
    throw OpenFailure("forbidden");
  }
  options.source = access.source ? access.source
                                 : live::StreamSource([this](const std::string& did, const std::string& quality) {
                                     return Source(did, quality);
                                   });
  options.filter = access.filter;
  options.watch = access.watch;
  options.tag = access.tag;
  options.owner = access.owner;

  if (offer.tracks.empty()) {
    std::optional<live::OfferSummary> summary;
    try {
      summary = live::ParseOfferSummary(offer.sdp);
    } catch (const std::exception&) {
      // OpenSession refuses it below with the same verdict.
    }
    if (summary && summary->media > 0) {
      try {
        options.stream = options.source(offer.camera, offer.quality == "sd" ? "sd" : "hd");
      } catch (...) {
        throw OpenFailure(live::StreamErrorCode(std::current_exception()));
      }
    }
  } else {
    for (const auto& t : offer.tracks) options.tracks.push_back({t.mid, t.did, t.quality, t.audio_mid});
  }

  try {
    options.ice_servers = IceServers();
  } catch (const std::exception& e) {
    log::Warn("tavrel: no ICE servers from cloud", {{"code", "cloud_unreachable"}, {"err", RedactError(e)}});
  }

  std::shared_ptr<live::RtcSession> rtc;
  try {
    rtc = hooks_.open(offer.sdp, std::move(options));
  } catch (...) {
    throw OpenFailure(CodeOf(std::current_exception()));
  }
  if (access.opened) {
    try {
      access.opened(rtc);
    } catch (...) {
      rtc->CloseFor("closed");
      throw;
    }
  }
  return rtc;
}

void RelaySessions::Restart(const RelayRecord& offer, const RelaySend& send) {
  const std::string& id = offer.session;
  const auto [device, account] = OfferViewer(offer);
  std::shared_ptr<live::RtcSession> rtc;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    // Tied to the viewer that opened it: another device or account may not
    // take the session over.
    if (it != sessions_.end() && it->second->rtc && it->second->device == device && it->second->account == account) {
      rtc = it->second->rtc;
    }
  }
  if (!rtc) {
    send(ErrorRecord(id, "session_not_found", MessageOf("session_not_found")));
    return;
  }
  std::string answer;
  try {
    answer = rtc->Restart(offer.sdp);
  } catch (const std::exception& e) {
    const std::string code = IsSentinel(e, live::kErrSessionClosed) ? "session_not_found" : "invalid_request";
    End(id, "restart_failed");
    send(ErrorRecord(id, code, MessageOf(code)));
    return;
  }
  RelayRecord reply = Answer(id, *rtc, answer);
  reply.restart = true;
  send(reply);
}

RelayRecord RelaySessions::Answer(const std::string& id, live::RtcSession& rtc, const std::string& sdp) const {
  RelayRecord r;
  r.type = "answer";
  r.session = id;
  r.sdp = sdp;
  r.sig = identity_->SignAnswer(id, sdp);
  r.slots = json::Parse(live::SlotStatesJson(rtc.Slots()));
  return r;
}

void RelaySessions::Watch(const std::string& id, const std::shared_ptr<Entry>& entry, const RelaySend& send) {
  watchers_.Start([this, id, entry, send](std::stop_token stop) {
    if (!entry->rtc->Done().Wait(stop)) return;
    bool ours = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(id); it != sessions_.end() && it->second == entry) {
        sessions_.erase(it);
        ours = true;
      }
    }
    // Ended by the cloud or with the link: the cloud knows already.
    if (!ours) return;
    RelayRecord bye;
    bye.type = "bye";
    bye.session = id;
    send(bye);
  });
}

void RelaySessions::Bye(const std::string& session) { End(session, "bye"); }

void RelaySessions::End(const std::string& id, std::string_view reason) {
  std::shared_ptr<live::RtcSession> rtc;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    it->second->canceled = true;
    rtc = it->second->rtc;
    sessions_.erase(it);
  }
  if (rtc) rtc->CloseFor(std::string(reason));
}

void RelaySessions::CloseAll(std::string_view reason) {
  std::map<std::string, std::shared_ptr<Entry>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(sessions_);
    for (auto& [id, entry] : taken) entry->canceled = true;
  }
  for (auto& [id, entry] : taken) {
    if (entry->rtc) entry->rtc->CloseFor(std::string(reason));
  }
}

std::optional<RelaySessions::Open> RelaySessions::Session(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->rtc) return std::nullopt;
  return Open{it->second->rtc, it->second->device, it->second->account};
}

size_t RelaySessions::Count() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::vector<webrtc::IceServer> RelaySessions::IceServers() {
  std::lock_guard lock(ice_mu_);
  const int64_t now = clock_.NowMs();
  if (now < ice_until_ms_) return ice_;
  if (!hooks_.ice) throw Error("tavrel: no ICE source");
  auto [servers, ttl] = hooks_.ice();
  ice_.clear();
  for (auto& s : servers) ice_.push_back({std::move(s.urls), std::move(s.username), std::move(s.credential)});
  const auto keep = std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(ttl) / 2,
                                                         kMaxIceCache);
  ice_until_ms_ = now + keep.count();
  return ice_;
}

std::optional<provider::Camera> RelaySessions::CameraOf(const std::string& did) {
  auto find = [&](const std::vector<provider::Camera>& list) -> std::optional<provider::Camera> {
    auto it = std::find_if(list.begin(), list.end(), [&](const provider::Camera& c) { return c.did == did; });
    if (it == list.end()) return std::nullopt;
    return *it;
  };
  std::optional<provider::Camera> old;
  {
    std::lock_guard lock(mu_);
    old = find(cameras_);
    if (old && clock_.NowMs() - listed_ms_ < std::chrono::milliseconds(kRemoteCameraListAge).count()) return old;
  }
  std::vector<provider::Camera> fresh;
  try {
    if (!hooks_.cameras) throw Error("tavrel: no camera list");
    fresh = hooks_.cameras();
  } catch (const std::exception& e) {
    if (old) return old;
    if (IsSentinel(e, live::kErrNotLoggedIn)) throw live::StreamError(std::string(live::kCodeNotSignedIn), e.what());
    throw live::StreamError(std::string(live::kCodeCameraNotFound), e.what());
  }
  std::optional<provider::Camera> found = find(fresh);
  {
    std::lock_guard lock(mu_);
    cameras_ = std::move(fresh);
    listed_ms_ = clock_.NowMs();
  }
  return found;
}

std::shared_ptr<live::Stream> RelaySessions::Source(const std::string& did, const std::string& quality) {
  std::optional<provider::Camera> camera = CameraOf(did);
  if (!camera) throw live::StreamError(std::string(live::kCodeCameraNotFound), fmt::format("no camera \"{}\"", did));
  if (camera->ip.empty()) {
    throw live::StreamError(std::string(live::kCodeCameraOffline), fmt::format("camera {} has no local address", did));
  }
  return hooks_.stream(quality, *camera);
}

}  // namespace tavrel::cloud
