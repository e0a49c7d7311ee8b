#include "testkit/fake_provider.h"

namespace tavrel::testkit {

FakeProvider::FakeProvider()
    : info_{"mihome", "Mi Home", "account", {"challenges", "regions", "quality_levels", "cloud_listing", "wake"}} {
  caps_.source = "model";
}

void FakeProvider::SetInfo(provider::Info info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}
void FakeProvider::SetReady(bool ready) {
  std::lock_guard lock(mu_);
  ready_ = ready;
}
void FakeProvider::SetCameras(std::vector<provider::Camera> cameras, bool complete) {
  std::lock_guard lock(mu_);
  cameras_ = std::move(cameras);
  complete_ = complete;
}
void FakeProvider::SetCamerasError(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  cameras_error_ = std::move(error);
}
void FakeProvider::QueueSignIn(std::exception_ptr outcome) {
  std::lock_guard lock(mu_);
  sign_in_script_.push_back(std::move(outcome));
}
void FakeProvider::QueueAnswer(std::exception_ptr outcome) {
  std::lock_guard lock(mu_);
  answer_script_.push_back(std::move(outcome));
}
void FakeProvider::SetValidateError(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  validate_error_ = std::move(error);
}
void FakeProvider::SetUserId(std::string user_id) {
  std::lock_guard lock(mu_);
  user_id_ = std::move(user_id);
}
void FakeProvider::SetPassToken(std::string token) {
  std::lock_guard lock(mu_);
  pass_token_ = std::move(token);
}
void FakeProvider::QueueImport(std::exception_ptr outcome) {
  std::lock_guard lock(mu_);
  import_script_.push_back(std::move(outcome));
}
void FakeProvider::SetCapabilities(provider::Capabilities caps) {
  std::lock_guard lock(mu_);
  caps_ = std::move(caps);
}
void FakeProvider::SetProbe(std::function<provider::ProbeReport(std::stop_token, const provider::ProbeOptions&)> probe) {
  std::lock_guard lock(mu_);
  probe_ = std::move(probe);
}
void FakeProvider::SetDial(live::DialFn dial) {
  std::lock_guard lock(mu_);
  dial_ = std::move(dial);
}

void FakeProvider::SetClock(base::Clock* clock) {
  std::lock_guard lock(mu_);
  clock_ = clock;
}

provider::Credentials FakeProvider::last_credentials() {
  std::lock_guard lock(mu_);
  return last_credentials_;
}

provider::Account FakeProvider::GetAccount() {
  std::lock_guard lock(mu_);
  provider::Account a;
  a.signed_in = ready_;
  a.user_id = ready_ ? user_id_ : "";
  a.details = {{"region", nullptr}};
  return a;
}

namespace {

// Runs the next scripted outcome: throws it; an empty queue or null succeeds.
void Next(std::deque<std::exception_ptr>& script) {
  if (script.empty()) return;
  std::exception_ptr e = script.front();
  script.pop_front();
  if (e) std::rethrow_exception(e);
}

}  // namespace

void FakeProvider::Answer(const provider::ChallengeKind&, const std::string&) {
  ++answers_;
  std::lock_guard lock(mu_);
  Next(answer_script_);
  ready_ = true;
}

std::pair<std::vector<provider::Camera>, bool> FakeProvider::Cameras() {
  std::pair<std::vector<provider::Camera>, bool> list;
  {
    std::lock_guard lock(mu_);
    if (cameras_error_) std::rethrow_exception(cameras_error_);
    list = {cameras_, complete_};
  }
  cameras_hold_.Pass({});
  return list;
}

provider::Info FakeProvider::GetInfo() {
  std::lock_guard lock(mu_);
  return info_;
}

bool FakeProvider::Ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

void FakeProvider::SignIn(const provider::Credentials& credentials) {
  ++sign_ins_;
  std::lock_guard lock(mu_);
  last_credentials_ = credentials;
  Next(sign_in_script_);
  ready_ = true;
}

void FakeProvider::SignOut() {
  ++sign_outs_;
  std::lock_guard lock(mu_);
  ready_ = false;
}

std::shared_ptr<live::Stream> FakeProvider::Stream(const provider::Camera&, const provider::StreamOptions& options) {
  ++streams_made_;
  base::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  // The dial asks for the current script each time, so a test can make a
  // reconnect fail or succeed.
  return live::Stream::New(
      [this, count = dials_](std::stop_token cancel) -> std::shared_ptr<live::Producer> {
        ++*count;
        live::DialFn dial;
        {
          std::lock_guard lock(mu_);
          dial = dial_;
        }
        if (!dial) throw Error("fake: camera unreachable");
        return dial(std::move(cancel));
      },
      options.stream, *clock);
}

void FakeProvider::Validate(const provider::Credentials&) {
  std::lock_guard lock(mu_);
  if (validate_error_) std::rethrow_exception(validate_error_);
}

provider::Capabilities FakeProvider::GetCapabilities(const provider::Camera&) {
  std::lock_guard lock(mu_);
  return caps_;
}

provider::ProbeReport FakeProvider::Probe(std::stop_token stop, const provider::Camera&,
                                          std::shared_ptr<live::Producer>, const provider::ProbeOptions& options) {
  std::function<provider::ProbeReport(std::stop_token, const provider::ProbeOptions&)> probe;
  {
    std::lock_guard lock(mu_);
    probe = probe_;
  }
  return probe ? probe(std::move(stop), options) : provider::ProbeReport{};
}

void FakeProvider::SetOpenSpeakerError(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  open_speaker_error_ = std::move(error);
}

std::unique_ptr<provider::Speaker> FakeProvider::OpenSpeaker(std::stop_token stop, const provider::Camera&,
                                                             std::shared_ptr<live::Producer>,
                                                             const std::string& codec) {
  if (!speaker_hold_.Pass(stop)) throw Error("fake: the speaker did not answer");
  std::lock_guard lock(mu_);
  if (open_speaker_error_) std::rethrow_exception(open_speaker_error_);
  return std::make_unique<RecordingSpeaker>(speaker_, codec, *clock_);
}

provider::Session FakeProvider::CurrentSession() {
  std::lock_guard lock(mu_);
  if (!ready_) return {};
  return {user_id_, pass_token_};
}

provider::Session FakeProvider::SavedSession() {
  provider::Session s = CurrentSession();
  if (s.user_id.empty()) throw Error("fake: no saved session");
  return s;
}

void FakeProvider::ImportSession(const provider::Session& session) {
  ++imports_;
  std::lock_guard lock(mu_);
  Next(import_script_);
  user_id_ = session.user_id;
  pass_token_ = session.pass_token;
  ready_ = true;
}

}  // namespace tavrel::testkit
