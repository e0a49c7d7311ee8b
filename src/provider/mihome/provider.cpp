#include "provider/mihome/provider.h"

#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "httpclient/request.h"
#include "live/errors.h"
#include "provider/mihome/capabilities.h"
#include "provider/mihome/control.h"
#include "provider/mihome/miss/producer.h"
#include "provider/mihome/probe.h"
#include "store/secure.h"

namespace tavrel::provider::mihome {
namespace {

// Credentials longer than this are no user's.
constexpr size_t kMaxCredential = 256;

std::string Value(const provider::Credentials& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? "" : it->second;
}

// A file failure named for logs: "permission", "not_found" or "io".
std::string ErrKind(const std::exception& e) {
  if (auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    if (fs->code() == std::errc::permission_denied || fs->code() == std::errc::operation_not_permitted)
      return "permission";
    if (fs->code() == std::errc::no_such_file_or_directory) return "not_found";
  }
  const std::string_view text = e.what();
  if (text.find("ermission denied") != std::string_view::npos) return "permission";
  if (text.find("o such file") != std::string_view::npos) return "not_found";
  return "io";
}

}  // namespace

Provider::Provider(Options options) : opts_(std::move(options)) {
  opts_.client.on_session_changed = [this](const Session& s) {
    // A rotated pass token must reach the file, or the next start signs out.
    try {
      Save(s);
    } catch (const std::exception& e) {
      log::Error("Mi Home session not saved: sign-in will be needed after a restart", {{"kind", ErrKind(e)}});
    }
  };
  if (!opts_.new_backend) opts_.new_backend = [this] { return Client::New(opts_.client); };
  if (!opts_.restore) opts_.restore = [this](const Session& s) { return Client::Restore(s, opts_.client); };
  if (!opts_.spec && !opts_.spec_dir.empty() && opts_.miot_spec_url != "-") {
    opts_.spec = std::make_shared<SpecStore>(SpecStoreOptions{.dir = opts_.spec_dir,
                                                              .url = opts_.miot_spec_url,
                                                              .ca_file = opts_.client.account.ca_file,
                                                              .clock = opts_.clock});
  }
  if (!opts_.region) opts_.region = [] { return std::string(); };
  if (!opts_.set_region) opts_.set_region = [](const std::string&) {};
  b_ = opts_.new_backend();
}

std::shared_ptr<Backend> Provider::backend() {
  std::lock_guard lock(mu_);
  return b_;
}

void Provider::Install(std::shared_ptr<Backend> b) {
  std::lock_guard lock(mu_);
  b_ = std::move(b);
}

void Provider::Save(const Session& session) {
  if (opts_.session_path.empty()) return;
  if (!opts_.protector) throw Error("mihome: no data protector to seal the session");
  std::lock_guard lock(save_mu_);
  // A folder made for the file is owner-only; one that exists keeps its
  // mode (a shared folder named for the file must not be narrowed for its
  // other users), the file itself being owner-only.
  const std::filesystem::path folder = opts_.session_path.parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder)) store::SecureDir(folder);
  SaveSession(opts_.session_path, session, *opts_.protector);
}

provider::Info Provider::GetInfo() {
  return {"mihome", "Mi Home", "account", {"challenges", "regions", "quality_levels", "cloud_listing", "wake"}};
}

bool Provider::Ready() { return backend()->LoggedIn(); }

provider::Account Provider::GetAccount() {
  auto b = backend();
  provider::Account a;
  a.signed_in = b->LoggedIn();
  a.user_id = b->GetSession().user_id;
  const std::string region = opts_.region();
  a.details = {{"region", region.empty() ? json::Json(nullptr) : json::Json(region)}};
  return a;
}

void Provider::Restore() {
  if (opts_.session_path.empty() || !opts_.protector) return;
  Session saved;
  try {
    saved = LoadSession(opts_.session_path, *opts_.protector);
  } catch (const std::exception& e) {
    if (std::filesystem::exists(std::filesystem::symlink_status(opts_.session_path)))
      log::Warn("Mi Home session file unreadable: signed out", {{"kind", ErrKind(e)}});
    return;
  }
  if (!saved.usable()) return;
  auto b = opts_.restore(saved);
  Install(b);
  if (const Session now = b->GetSession(); now != saved) {
    try {
      Save(now);
    } catch (const std::exception& e) {
      log::Error("Mi Home session not saved: sign-in will be needed after a restart", {{"kind", ErrKind(e)}});
    }
  }
}

provider::Session Provider::CurrentSession() {
  auto b = backend();
  if (!b->LoggedIn()) return {};
  const Session s = b->GetSession();
  return {s.user_id, s.pass_token};
}

provider::Session Provider::SavedSession() {
  if (opts_.session_path.empty() || !opts_.protector) throw Error("mihome: sign-ins are not saved");
  const Session s = LoadSession(opts_.session_path, *opts_.protector);
  if (!s.usable()) throw Error("mihome: session file holds no session");
  return {s.user_id, s.pass_token};
}

void Provider::ImportSession(const provider::Session& session) {
  std::shared_ptr<Backend> b;
  try {
    b = opts_.restore(Session{session.user_id, session.pass_token});
  } catch (const std::exception&) {
    throw Error(provider::kErrAccountOrPassword);
  }
  Save(b->GetSession());
  Install(std::move(b));
}

void Provider::Validate(const provider::Credentials& credentials) {
  const std::string user = Value(credentials, "username"), password = Value(credentials, "password");
  if (user.empty() || password.empty() || user.size() > kMaxCredential || password.size() > kMaxCredential)
    throw provider::Invalid("username and password are required");
  if (const std::string region = Value(credentials, "region"); !region.empty()) {
    if (std::find(kRegions.begin(), kRegions.end(), region) == kRegions.end()) {
      std::string list;
      for (const auto& r : kRegions) list += (list.empty() ? "" : ", ") + r;
      throw provider::Invalid("region is one of " + list);
    }
  }
}

void Provider::SignIn(const provider::Credentials& credentials) {
  Validate(credentials);
  if (auto it = credentials.find("region"); it != credentials.end()) opts_.set_region(it->second);
  auto b = backend();
  Finish([&] { b->Login(Value(credentials, "username"), Value(credentials, "password")); }, false);
}

void Provider::Answer(const provider::ChallengeKind& kind, const std::string& answer) {
  auto b = backend();
  Finish([&] { kind == "captcha" ? b->SubmitCaptcha(answer) : b->SubmitCode(answer); }, true);
}

void Provider::Finish(const std::function<void()>& step, bool answer) {
  try {
    step();
  } catch (const provider::Challenge&) {
    throw;
  } catch (const httpclient::TransportError&) {
    throw;
  } catch (const Error& e) {
    if (e.Is(provider::kErrNoPendingChallenge)) throw;
    if (answer) throw Error(provider::kErrCodeNotAccepted);
    const std::string_view text = e.what();
    if (text.find("70016") != std::string_view::npos || text.find("70002") != std::string_view::npos)
      throw Error(provider::kErrAccountOrPassword);
    throw;
  }
  try {
    Save(backend()->GetSession());
  } catch (const std::exception& e) {
    log::Error("Mi Home session not saved: sign-in will be needed after a restart", {{"kind", ErrKind(e)}});
  }
}

void Provider::SignOut() {
  if (!opts_.session_path.empty()) {
    std::lock_guard lock(save_mu_);
    std::error_code ec;
    std::filesystem::remove(opts_.session_path, ec);
    if (ec) throw Error("mihome: sign out: " + ec.message());
  }
  Install(opts_.new_backend());
}

std::pair<std::vector<provider::Camera>, bool> Provider::Cameras() {
  auto b = backend();
  if (!b->LoggedIn()) throw Error(live::kErrNotLoggedIn);
  const std::string stored = opts_.region();
  const std::vector<std::string> regions = stored.empty() ? kRegions : std::vector<std::string>{stored};
  std::vector<provider::Camera> cameras;
  size_t failed = 0;
  for (const auto& region : regions) {
    try {
      auto list = b->Cameras(region);
      cameras.insert(cameras.end(), list.begin(), list.end());
    } catch (const std::exception& e) {
      ++failed;
      log::Warn("Mi Home region did not answer", {{"region", region}, log::Err(e)});
    }
  }
  if (failed == regions.size()) throw Error("mihome: no region of the Mi Home cloud answered");
  if (opts_.spec) {
    std::vector<std::string> models;
    for (const auto& c : cameras) models.push_back(c.model);
    opts_.spec->Prefetch(models);
  }
  return {cameras, failed == 0};
}

provider::Capabilities Provider::GetCapabilities(const provider::Camera& camera) {
  const auto spec = opts_.spec ? opts_.spec->Cached(camera.model) : nullptr;
  return CapabilitiesOf(camera.model, spec.get());
}

std::string Provider::StreamFingerprint(const provider::Camera& camera) { return camera.model + "|" + camera.firmware; }

std::vector<streamprobe::Level> Provider::StreamLevels(std::stop_token, const provider::Camera& camera) {
  return StreamLevelsOf(camera.model);
}

std::shared_ptr<live::Stream> Provider::Stream(const provider::Camera& camera, const provider::StreamOptions& options) {
  return backend()->Stream(camera, options);
}

provider::ProbeReport Provider::Probe(std::stop_token stop, const provider::Camera& camera,
                                      std::shared_ptr<live::Producer> producer, const provider::ProbeOptions& options) {
  ProbeSeams seams;
  seams.clock = opts_.clock ? opts_.clock : &base::SystemClock();
  seams.spec = [&](std::stop_token s) -> std::shared_ptr<const Spec> {
    if (!opts_.spec) throw Error("mihome: no MIoT spec store");
    return opts_.spec->Get(s, camera.model, false);
  };
  seams.capabilities = [&] { return GetCapabilities(camera); };
  auto b = backend();
  seams.props = dynamic_cast<PropReader*>(b.get());
  if (auto* view = dynamic_cast<miss::ControlView*>(producer.get()); view && view->client()) {
    auto client = view->client();
    ProbeSeams::Control control;
    control.probe_speaker = [client](std::stop_token s) { return client->ProbeSpeaker(s, std::chrono::seconds(3)); };
    control.motor = [client](std::stop_token s, int op) { return client->MotorStep(s, op, std::chrono::seconds(3)); };
    control.talk_codec = view->TalkCodec();
    for (const auto& m : producer->Medias())
      control.audio_from_camera |= m.kind == "audio" && m.direction == live::Direction::kRecvOnly;
    seams.control = std::move(control);
  }
  return RunProbe(stop, camera, seams, options);
}

provider::StepResult Provider::Step(std::stop_token stop, const provider::Camera&,
                                    std::shared_ptr<live::Producer> producer, const std::string& direction) {
  return MotorStep(stop, producer, direction);
}

std::unique_ptr<provider::Speaker> Provider::OpenSpeaker(std::stop_token stop, const provider::Camera&,
                                                         std::shared_ptr<live::Producer> producer,
                                                         const std::string& codec) {
  return OpenCameraSpeaker(stop, producer, codec);
}

void Provider::Wake(const provider::Camera& camera) { backend()->Wake(camera); }

}  // namespace tavrel::provider::mihome
