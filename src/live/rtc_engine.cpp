#include "live/rtc_engine.h"

#include <set>

#include "base/log.h"
#include "live/rtc_errors.h"
#include "webrtc/listen_address.h"
#include "webrtc/sdp_transport.h"

namespace tavrel::live {
namespace {

webrtc::MediaPortOptions PortOptions(const RtcOptions& o) {
  webrtc::MediaPortOptions p;
  p.port = webrtc::ListenPort(o.listen);
  p.addresses = o.addresses;
  p.clock = o.port_clock ? o.port_clock : o.clock;
  p.certificate = o.certificate;
  return p;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Why the hub cannot send video on an offered m-line, or empty when it can.
std::string NoVideoReason(const webrtc::SdpMedia& m) {
  auto dir = webrtc::ReadDirection(m.attributes);
  if (m.Rejected() || !webrtc::Receives(dir)) return "m-line is not recvonly for the viewer";
  for (const auto& c : webrtc::ReadOfferedCodecs(m)) {
    if (webrtc::SendableVideo(c.codec)) return "";
  }
  return "the viewer offers no H.264 or H.265 on this m-line";
}

}  // namespace

RtcEngine::RtcEngine(RtcOptions options)
    : core_(std::make_shared<RtcCore>(options.clock ? *options.clock : base::SystemClock(), PortOptions(options))) {
  if (!options.ice_servers.empty()) ice_servers_.push_back({options.ice_servers, "", ""});
  if (webrtc::ListenPort(options.listen) == 0) {
    log::Info("tavrel: media port picked at start", {{"port", static_cast<int>(core_->port->port())}});
  }
}

RtcEngine::~RtcEngine() { Close(); }

void RtcEngine::SetPublicCandidates(PublicCandidatesFn fn) {
  std::lock_guard lock(mu_);
  public_ = std::move(fn);
}

void RtcEngine::SetAPI(ApiHook hook) {
  std::lock_guard lock(mu_);
  api_ = std::move(hook);
}

void RtcEngine::SetPlayback(PlaybackHook hook) {
  std::lock_guard lock(mu_);
  playback_ = std::move(hook);
}

void RtcEngine::ProbeMosaic() {
  std::lock_guard lock(mu_);
  if (closed_ || probe_.joinable()) return;
  probe_ = std::thread([core = core_] {
    try {
      core->mosaics.Encoder();
    } catch (const std::exception& e) {
      log::Warn("tavrel: mosaic encoder probe failed", {log::Err(e)});
    }
  });
}

std::vector<webrtc::TransportAddress> RtcEngine::MediaAddrs() const { return core_->port->Addrs(); }
uint16_t RtcEngine::media_port() const { return core_->port->port(); }

std::shared_ptr<RtcSession> RtcEngine::OpenSession(std::string_view offer, SessionOptions options) {
  OfferSummary summary = ParseOfferSummary(offer);
  if (options.tracks.size() > kMaxTracks) throw BadRequest("more than " + std::to_string(kMaxTracks) + " tracks");
  std::set<std::string> used;
  for (const auto& t : options.tracks) {
    auto it = summary.kinds.find(t.mid);
    if (it == summary.kinds.end() || it->second != "video" || !used.insert(t.mid).second) {
      throw BadRequest("track mid " + Quoted(t.mid) + " is not a distinct video m-line of the offer");
    }
    if (t.audio_mid.empty()) continue;
    it = summary.kinds.find(t.audio_mid);
    if (it == summary.kinds.end() || it->second != "audio" || !used.insert(t.audio_mid).second) {
      throw BadRequest("audio mid " + Quoted(t.audio_mid) + " is not a distinct audio m-line of the offer");
    }
  }

  webrtc::PeerConnectionOptions pc_options;
  pc_options.ice_servers = options.ice_servers.empty() ? ice_servers_ : options.ice_servers;
  auto pc = webrtc::PeerConnection::Create(*core_->port, pc_options);
  std::shared_ptr<RtcSession> session(new RtcSession(core_, options, pc));
  {
    std::lock_guard lock(mu_);
    session->public_ = public_;
    session->api_ = api_;
    session->playback_ = playback_;
  }
  auto feed = session->NewFeed();
  session->wait_ = IceWaitFor(pc_options.ice_servers);
  session->fingerprint_ = webrtc::SdpFingerprints(offer);
  session->InstallHandlers();

  // The offer goes in first so that each video m-line the viewer receives
  // gets its track before the answer is made.
  webrtc::SdpSession sdp;
  try {
    pc->SetRemoteDescription(offer);
    sdp = webrtc::SdpSession::Parse(offer);
  } catch (const Error&) {
    pc->Close();
    throw BadRequest("offer rejected");
  }
  std::map<std::string, std::shared_ptr<webrtc::LocalTrack>> tracks, audio;
  std::map<std::string, std::string> no_video;
  for (const auto& m : sdp.media) {
    if (m.kind == "audio" && !m.Rejected() && webrtc::Receives(webrtc::ReadDirection(m.attributes))) {
      // Camera sound goes out as G.711 A-law, as most cameras send it.
      auto track = std::make_shared<webrtc::LocalTrack>(webrtc::PcmaCodec(), "audio" + m.Mid(), "tavrel");
      if (pc->AddTrack(track)->mid() == m.Mid()) audio[m.Mid()] = track;
      continue;
    }
    if (m.kind != "video") continue;
    std::string reason = NoVideoReason(m);
    if (!reason.empty()) {
      no_video[m.Mid()] = reason;
      // Never silent: the viewer learns it from its slot's error.
      log::Info("tavrel: video m-line not served", {{"session", session->log_id_}, {"mid", m.Mid()}, {"why", reason}});
      continue;
    }
    auto track = webrtc::LocalTrack::VideoChosenAtBind("video" + m.Mid(), "tavrel");
    auto t = pc->AddTrack(track);
    if (t->mid() == m.Mid()) tracks[m.Mid()] = track;
  }

  std::vector<std::shared_ptr<VideoSlot>> pointing;
  {
    std::lock_guard lock(session->mu_);
    for (const auto& req : options.tracks) {
      auto it = tracks.find(req.mid);
      std::string reason = it == tracks.end() ? no_video[req.mid] : "";
      if (it == tracks.end() && reason.empty()) reason = "m-line is not recvonly for the viewer";
      auto sound = audio.find(req.audio_mid);
      auto slot = std::make_shared<VideoSlot>(session, *core_, req.mid, it == tracks.end() ? nullptr : it->second,
                                              reason, sound == audio.end() ? nullptr : sound->second);
      std::string quality = req.quality == "sd" ? "sd" : "hd";
      slot->Init(req.did, quality);
      session->slots_[req.mid] = slot;
      session->order_.push_back(req.mid);
      pointing.push_back(slot);
    }
  }
  for (size_t i = 0; i < pointing.size(); ++i) {
    std::string did = options.tracks[i].did;
    std::string quality = options.tracks[i].quality == "sd" ? "sd" : "hd";
    core_->tasks.Post([slot = pointing[i], did, quality, ticket = pointing[i]->Ask()] { slot->Point(did, quality, ticket); });
  }

  try {
    if (options.stream && summary.media > 0) {
      auto fanout = core_->FanoutFor(options.stream);
      std::vector<std::shared_ptr<FanoutSink>> sinks;
      for (const auto& [mid, track] : tracks) {
        if (used.contains(mid)) continue;
        auto sink = std::make_shared<FanoutSink>();
        sink->track = track;
        fanout->Add(sink);
        sinks.push_back(sink);
        std::lock_guard lock(session->mu_);
        session->legacy_fanout_ = fanout;
        session->legacy_.push_back(sink);
      }
    }
    session->answer_ = CompleteAnswer(*pc, *feed, "", session->wait_, core_->timers, core_->clock, session->public_);
  } catch (...) {
    session->CloseFor(std::string(kReasonClosed));
    throw;
  }

  session->StartTicker();
  bool closed;
  {
    std::lock_guard lock(session->mu_);
    session->opened_ms_ = core_->clock.NowMs();
    closed = session->closed_;
  }
  session->LogOpened();
  if (closed) session->LogClosed();
  return session;
}

std::string RtcEngine::Exchange(std::shared_ptr<Stream> stream, std::string_view offer) {
  SessionOptions options;
  options.stream = std::move(stream);
  auto session = OpenSession(offer, std::move(options));
  std::lock_guard lock(mu_);
  std::erase_if(exchanges_, [](const auto& w) {
    auto s = w.lock();
    return !s || s->Done().Fired();
  });
  if (closed_) {
    session->CloseFor("shutdown");
  } else {
    exchanges_.push_back(session);
  }
  return session->answer();
}

void RtcEngine::Close() {
  std::vector<std::weak_ptr<RtcSession>> exchanges;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    exchanges.swap(exchanges_);
  }
  for (auto& w : exchanges) {
    if (auto s = w.lock()) s->CloseFor("shutdown");
  }
  if (probe_.joinable()) probe_.join();  // closed_ set: no other writer
  core_->tasks.Close();
  core_->media.Close();
}

}  // namespace tavrel::live
