#include "worker/talk/talk_calls.h"

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "live/camera_sound.h"
#include "live/rtc_errors.h"
#include "live/stream.h"
#include "live/timer_queue.h"
#include "provider/errors.h"
#include "store/cameras.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"
#include "worker/shares/viewer_entry.h"
#include "worker/talk/talk_body.h"
#include "worker/talk/talk_cameras.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr char kNoCall[] = "no such call";
constexpr char kNoSession[] = "no such live session";

const GrantView* AskerView(const Request& r) {
  const Caller* viewer = ViewerOf(r);
  return viewer == nullptr ? nullptr : viewer->view.get();
}

bool AskerIsOwner(const Request& r) { return AskerView(r) == nullptr && OwnerOrAdmin(r); }

// The call belongs to the requester's party.
bool Mine(const TalkCall& call, const Request& r) {
  const GrantView* asker = AskerView(r);
  if (call.spec().owner) return asker == nullptr && OwnerOrAdmin(r);
  return asker != nullptr && SamePlaybackViewer(call.spec().viewer.get(), asker);
}

// Who may read the caller's account: the owner and the caller's party.
bool Reveal(const TalkCall& call, const Request& r) { return AskerIsOwner(r) || Mine(call, r); }

}  // namespace

TalkCalls::TalkCalls(TalkOptions options) : opts_(std::move(options)) {}

TalkCalls::~TalkCalls() = default;

void TalkCalls::Close() {
  {
    std::lock_guard lock(start_mu_);
    closed_ = true;
  }
  std::map<std::string, std::shared_ptr<TalkCall>> calls;
  {
    std::lock_guard lock(mu_);
    calls = calls_;
  }
  // The sessions close with the worker: so do their calls.
  for (auto& [did, call] : calls) EndCall(call, "session_closed");
}

void TalkCalls::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(start_mu_);
  if (!closed_) opts_.tasks->Start(std::move(fn));
}

live::TimerQueue& TalkCalls::Timers() {
  std::lock_guard lock(timers_mu_);
  if (!timers_) timers_ = std::make_unique<live::TimerQueue>(*opts_.clock);
  return *timers_;
}

TalkCallEnv TalkCalls::Env() {
  TalkCallEnv env;
  env.clock = opts_.clock;
  env.timers = &Timers();
  env.start = [this](std::function<void(std::stop_token)> fn) { Start(std::move(fn)); };
  env.end = [this](const std::shared_ptr<TalkCall>& call, const std::string& reason) { EndCall(call, reason); };
  env.duplex_changed = [this](const std::shared_ptr<TalkCall>& call, const DuplexInfo& info) { OnDuplex(call, info); };
  return env;
}

std::shared_ptr<TalkCall> TalkCalls::CallOf(const std::string& did) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(did);
  return it == calls_.end() ? nullptr : it->second;
}

std::optional<provider::Talk> TalkCalls::CameraFor(ResponseWriter& w, Request& r) {
  const std::string did = r.PathValue("did");
  // A share viewer's camera was checked against its grant before this ran.
  auto [normal, valid] = camid::Normalize(did);
  std::optional<store::Camera> row;
  if (valid && normal == did) {
    try {
      row = store::GetCamera((*opts_.store), did);
    } catch (const std::exception&) {
    }
  }
  if (!row) {
    httpserver::WriteError(w, 404, "not_found", "no such camera");
    return std::nullopt;
  }
  auto talk = opts_.cameras->TalkOf(*row);
  if (!talk) httpserver::WriteError(w, 422, "unsupported", "this camera has no speaker");
  return talk;
}

std::shared_ptr<TalkCall> TalkCalls::LoadCall(ResponseWriter& w, Request& r) {
  if (!CameraFor(w, r)) return nullptr;
  auto call = CallOf(r.PathValue("did"));
  if (!call || call->spec().id != r.PathValue("cid") || !Mine(*call, r)) {
    httpserver::WriteError(w, 404, "not_found", kNoCall);
    return nullptr;
  }
  return call;
}

void TalkCalls::HandleGet(ResponseWriter& w, Request& r) {
  auto talk = CameraFor(w, r);
  if (!talk) return;
  const std::string did = r.PathValue("did");
  json::Json modes = json::Json::array({"half"});
  if (talk->mode == "full") modes.push_back("full");
  json::Json body = {{"did", did}, {"active", false}, {"modes", modes}, {"codecs", talk->codecs}};
  if (auto call = CallOf(did)) {
    body["active"] = true;
    body["call"] = call->Json(Reveal(*call, r));
    body["mine"] = Mine(*call, r);
  }
  httpserver::WriteJson(w, 200, body);
}

void TalkCalls::HandleStart(ResponseWriter& w, Request& r) {
  TalkStartBody b;
  if (!httpserver::Decode(w, r, [&](const json::Json& j) { ReadTalkStart(j, b); })) return;
  if (!ValidTalkStart(b)) {
    return httpserver::WriteError(w, 422, "invalid_request",
                                  "mid and either sdp or channel are required; mode half or full");
  }
  auto talk = CameraFor(w, r);
  if (!talk) return;
  const std::string did = r.PathValue("did");
  const bool duplex = b.duplex == "auto";

  TalkCallSpec spec;
  spec.id = base::NewId("call_");
  spec.did = did;
  spec.mode = duplex || (talk->mode == "full" && b.mode != "half") ? "full" : "half";
  spec.codec = !talk->codecs.empty() && talk->codecs.front() == "opus" ? "opus" : "pcma";
  spec.mid = b.mid;
  spec.talking = b.talking;
  spec.channel = b.channel;
  spec.duplex = duplex;
  const Caller* viewer = ViewerOf(r);
  if (viewer != nullptr) {
    spec.viewer = viewer->view;
    if (viewer->view) spec.account_id = viewer->view->Current().account_id;
  }
  spec.owner = spec.viewer == nullptr;

  // No id: the session over whose "api" channel the request came.
  std::shared_ptr<live::RtcSession> rtc;
  if (!b.session.empty()) {
    rtc = opts_.cameras->Session(b.session, AskerView(r));
  } else if (const auto* carried = r.Value<std::shared_ptr<live::RtcSession>>()) {
    rtc = *carried;
  }
  if (!rtc) return httpserver::WriteError(w, 404, "not_found", kNoSession);
  if (duplex) spec.last = LastDuplex((*opts_.store), did);
  auto call = TalkCall::New(std::move(spec), RtcTalkSession(std::move(rtc)), Env());

  std::shared_ptr<TalkCall> previous, busy;
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    auto& entry = calls_[did];
    previous = entry;
    replaced = previous && Mine(*previous, r);
    if (previous && !replaced && !(b.takeover && AskerIsOwner(r))) {
      busy = previous;
    } else {
      entry = call;
    }
  }
  if (busy) {
    json::Json extra = {{"by", busy->By(AskerIsOwner(r))},
                        {"since", busy->since_ms()},
                        {"can_take_over", AskerIsOwner(r)}};
    return httpserver::WriteError(w, 409, "camera_busy", "someone is talking on this camera", extra);
  }
  if (previous) EndCall(previous, replaced ? "replaced" : "taken_over");

  TalkSession& session = call->session();
  std::weak_ptr<TalkCall> weak = call;
  session.SetAudioSink(b.mid, [weak](const webrtc::RtpView& packet) {
    if (auto c = weak.lock()) c->FromApp(packet);
  });
  const auto drop = [&] {
    session.SetAudioSink(b.mid, nullptr);
    Remove(call);
  };

  live::TalkLine line;
  std::string answer;
  try {
    if (b.channel) {
      line = session.TalkChannel(b.mid, call->spec().codec);
    } else {
      auto talked = session.Talk(b.sdp, b.mid, call->spec().codec);
      answer = std::move(talked.sdp);
      line = std::move(talked.line);
    }
  } catch (const std::exception& e) {
    drop();
    if (IsSentinel(e, live::kErrBadRequest) || IsSentinel(e, live::kErrNoTalkLine)) {
      return httpserver::WriteError(w, 422, "invalid_request", e.what());
    }
    if (IsSentinel(e, live::kErrSessionClosed)) return httpserver::WriteError(w, 404, "not_found", kNoSession);
    return httpserver::InternalError(w, "talk", e);
  }

  if (opts_.interrupt) opts_.interrupt(did);

  TalkCameraSide side;
  try {
    side = OpenCameraSide(call, line);
  } catch (const std::exception& e) {
    drop();
    if (IsSentinel(e, provider::kErrSpeakerBusy)) {
      return httpserver::WriteError(w, 409, "speaker_busy", "the camera's speaker is in use (the Mi Home app?)");
    }
    return httpserver::WriteError(w, 503, "camera_offline",
                                  std::string("the camera's speaker could not be opened: ") + e.what());
  }
  if (duplex && !side.sound) call->NoSound();
  if (!call->Begin(std::move(side.speaker), std::move(side.sound), std::move(side.reopen))) {
    // Ended while it was being opened (replaced, ended, its session gone).
    return httpserver::WriteJson(w, 200, call->Json(true));
  }
  log::Info("talk call started", {{"did", did},
                                  {"call", call->spec().id},
                                  {"mode", call->spec().mode},
                                  {"codec", call->spec().codec},
                                  {"by", call->spec().owner ? "owner" : "shared"}});
  Publish(did);
  json::Json body = call->Json(true);
  if (!b.channel) body["sdp"] = answer;
  httpserver::WriteJson(w, 201, body);
}

TalkCameraSide TalkCalls::OpenCameraSide(const std::shared_ptr<TalkCall>& call, const live::TalkLine& line) {
  const std::string& did = call->spec().did;
  TalkCameras::Line camera_line = opts_.cameras->Open(did);
  provider::Talker* talker = camera_line.talker;
  std::shared_ptr<live::Stream> stream = camera_line.stream;

  TalkCameraSide side;
  if (line.Sends()) {
    std::weak_ptr<TalkCall> weak = call;
    live::CameraSound::Filter filter;
    if (call->spec().duplex) {
      filter = [weak](std::span<const uint8_t> payload) -> std::optional<std::vector<uint8_t>> {
        auto c = weak.lock();
        if (!c) return std::nullopt;
        return c->FromCamera(payload);
      };
    }
    side.sound = std::make_shared<live::CameraSound>(
        line,
        [weak] {
          auto c = weak.lock();
          return c && c->Gate();
        },
        std::move(filter));
    try {
      side.sound->Attach(stream);
    } catch (const std::exception& e) {
      log::Info("talk: no camera sound to the app", {{"did", did}, {"err", httpserver::ErrKind(e)}});
      side.sound.reset();
    }
  }
  std::shared_ptr<live::Producer> producer = stream->CurrentProducer();
  if (!producer) {
    if (side.sound) side.sound->Detach();
    throw Error("the camera connection is not up");
  }
  side.reopen = [talker, camera = std::move(camera_line.camera), producer, codec = call->spec().codec](
                    std::stop_token stop) { return talker->OpenSpeaker(stop, camera, producer, codec); };
  try {
    side.speaker = OpenSpeakerBounded(*opts_.clock, Timers(), side.reopen);
  } catch (...) {
    if (side.sound) side.sound->Detach();
    throw;
  }
  return side;
}

void TalkCalls::HandleUpdate(ResponseWriter& w, Request& r) {
  std::optional<bool> talking;
  if (!httpserver::Decode(
          w, r,
          [&](const json::Json& j) {
            json::ObjectReader reader(j);
            talking = reader.Optional<bool>("talking");
            reader.Finish();
          },
          true)) {
    return;
  }
  auto call = LoadCall(w, r);
  if (!call) return;
  if (call->Update(talking)) Publish(call->spec().did);
  httpserver::WriteJson(w, 200, call->Json(true));
}

void TalkCalls::HandleEnd(ResponseWriter& w, Request& r) {
  auto call = LoadCall(w, r);
  if (!call) return;
  EndCall(call, "ended");
  httpserver::WriteJson(w, 200, call->Json(true));
}

void TalkCalls::Remove(const std::shared_ptr<TalkCall>& call) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(call->spec().did);
  if (it != calls_.end() && it->second == call) calls_.erase(it);
}

void TalkCalls::EndCall(const std::shared_ptr<TalkCall>& call, const std::string& reason) {
  if (!call->MarkEnded(reason)) return;
  call->Teardown();
  Remove(call);
  log::Info("talk call ended", {{"did", call->spec().did},
                                {"call", call->spec().id},
                                {"reason", reason},
                                {"seconds", (opts_.clock->NowMs() - call->since_ms()) / 1000}});
  PublishEnded(call);
}

json::Json TalkCalls::State(const std::string& did) {
  // Everyone allowed to see the camera gets it: no account named.
  if (auto call = CallOf(did)) return {{"active", true}, {"call", call->Json(false)}};
  return {{"active", false}};
}

void TalkCalls::Publish(const std::string& did) {
  if (opts_.publish) opts_.publish(did, State(did));
}

void TalkCalls::PublishEnded(const std::shared_ptr<TalkCall>& ended) {
  if (!opts_.publish) return;
  json::Json state = State(ended->spec().did);
  state["last"] = ended->Json(false);
  opts_.publish(ended->spec().did, state);
}

void TalkCalls::OnDuplex(const std::shared_ptr<TalkCall>& call, const DuplexInfo& info) {
  try {
    SaveDuplex((*opts_.store), call->spec().did, info);
  } catch (const std::exception& e) {
    log::Warn("talk duplex not remembered", {{"did", call->spec().did}, {"err", httpserver::ErrKind(e)}});
  }
  log::Info("talk duplex", {{"did", call->spec().did},
                            {"call", call->spec().id},
                            {"state", info.state},
                            {"echo_ms", info.echo_ms},
                            {"open_mute", info.open_mute}});
  Publish(call->spec().did);
}

void TalkCalls::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/cameras/{did}/talk", this, &TalkCalls::HandleGet);
  b.Bind("POST", "/v1/cameras/{did}/talk", this, &TalkCalls::HandleStart);
  b.Bind("PUT", "/v1/cameras/{did}/talk/{cid}", this, &TalkCalls::HandleUpdate);
  b.Bind("DELETE", "/v1/cameras/{did}/talk/{cid}", this, &TalkCalls::HandleEnd);
}

}  // namespace tavrel::worker
