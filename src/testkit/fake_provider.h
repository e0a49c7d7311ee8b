// A camera provider for tests that speaks the whole provider contract from
// a script: its identity, its camera list (complete or partial, or an
// error), sign-in and challenge answers (success, a Challenge, Invalid or
// any sentinel), streams whose dials are counted, capabilities, a probe, a
// recording speaker (busy, or opening late, on demand) and a simulated
// motor.
// Every setting may change while the provider is in use; safe from any
// thread.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>

#include "provider/provider.h"
#include "testkit/fake_motor.h"
#include "testkit/recording_speaker.h"

namespace tavrel::testkit {

class FakeProvider final : public provider::Provider,
                           public provider::Capable,
                           public provider::Prober,
                           public provider::Talker,
                           public provider::Mover,
                           public provider::SessionKeeper {
 public:
  // "mihome" / "Mi Home" / "account" with the Mi Home capabilities unless
  // told otherwise.
  FakeProvider();

  // --- the script ---
  void SetInfo(provider::Info info);
  void SetReady(bool ready);
  // The list and whether it is complete.
  void SetCameras(std::vector<provider::Camera> cameras, bool complete = true);
  // Cameras() throws this until cleared with nullptr.
  void SetCamerasError(std::exception_ptr error);
  // Holds Cameras() on demand after it took its list (a slow account).
  testkit::OpenHold& cameras_hold() { return cameras_hold_; }
  // The outcome of the next SignIn or Answer calls, in order; an empty
  // queue succeeds. Success signs in as user_id.
  void QueueSignIn(std::exception_ptr outcome);
  void QueueAnswer(std::exception_ptr outcome);
  void SetValidateError(std::exception_ptr error);
  void SetUserId(std::string user_id);
  // The pass token of the session a sign-in gives (default "fake-token").
  void SetPassToken(std::string token);
  // The outcome of the next ImportSession calls, in order; an empty queue
  // accepts the session and signs in with it.
  void QueueImport(std::exception_ptr outcome);
  void SetCapabilities(provider::Capabilities caps);
  // Probe runs this (default: an empty report).
  void SetProbe(std::function<provider::ProbeReport(std::stop_token, const provider::ProbeOptions&)> probe);
  // The stream's dial; default: fails with "fake: camera unreachable".
  void SetDial(live::DialFn dial);
  // OpenSpeaker throws this until cleared with nullptr; else it opens a
  // RecordingSpeaker over speaker_record().
  void SetOpenSpeakerError(std::exception_ptr error);
  // Holds OpenSpeaker on demand (a camera that answers late or never).
  testkit::OpenHold& speaker_hold() { return speaker_hold_; }
  // The clock of the streams made from now on (default: the system's); it
  // must outlive them.
  void SetClock(base::Clock* clock);

  // --- what happened ---
  int sign_ins() const { return sign_ins_.load(); }
  int answers() const { return answers_.load(); }
  int sign_outs() const { return sign_outs_.load(); }
  int streams_made() const { return streams_made_.load(); }
  int dials() const { return dials_->load(); }
  provider::Credentials last_credentials();
  std::shared_ptr<SpeakerRecord> speaker_record() const { return speaker_; }
  int imports() const { return imports_.load(); }
  // The cameras' one simulated motor, set up by the test.
  FakeMotor& motor() { return motor_; }

  // --- the contract ---
  provider::Account GetAccount() override;
  void Answer(const provider::ChallengeKind& kind, const std::string& answer) override;
  std::pair<std::vector<provider::Camera>, bool> Cameras() override;
  provider::Info GetInfo() override;
  bool Ready() override;
  void Restore() override {}
  void SignIn(const provider::Credentials& credentials) override;
  void SignOut() override;
  std::shared_ptr<live::Stream> Stream(const provider::Camera& camera, const provider::StreamOptions& options) override;
  void Validate(const provider::Credentials& credentials) override;
  void Wake(const provider::Camera&) override {}
  provider::Capabilities GetCapabilities(const provider::Camera& camera) override;
  provider::ProbeReport Probe(std::stop_token stop, const provider::Camera& camera,
                              std::shared_ptr<live::Producer> producer, const provider::ProbeOptions& options) override;
  std::unique_ptr<provider::Speaker> OpenSpeaker(std::stop_token stop, const provider::Camera& camera,
                                                 std::shared_ptr<live::Producer> producer,
                                                 const std::string& codec) override;
  provider::StepResult Step(std::stop_token stop, const provider::Camera& camera,
                            std::shared_ptr<live::Producer> producer, const std::string& direction) override {
    return motor_.Step(std::move(stop), camera, std::move(producer), direction);
  }
  provider::Session CurrentSession() override;
  // Nothing is written anywhere: the saved session is the current one, and
  // none while signed out (throws).
  provider::Session SavedSession() override;
  void ImportSession(const provider::Session& session) override;

 private:
  mutable std::mutex mu_;  // guards everything below
  provider::Info info_;
  bool ready_ = false;
  std::string user_id_ = "1234567";
  std::string pass_token_ = "fake-token";
  std::vector<provider::Camera> cameras_;
  bool complete_ = true;
  std::exception_ptr cameras_error_;
  std::deque<std::exception_ptr> sign_in_script_, answer_script_, import_script_;
  std::exception_ptr validate_error_;
  provider::Credentials last_credentials_;
  provider::Capabilities caps_;
  std::function<provider::ProbeReport(std::stop_token, const provider::ProbeOptions&)> probe_;
  live::DialFn dial_;
  base::Clock* clock_ = &base::SystemClock();
  std::exception_ptr open_speaker_error_;
  const std::shared_ptr<SpeakerRecord> speaker_ = std::make_shared<SpeakerRecord>();
  OpenHold speaker_hold_;
  OpenHold cameras_hold_;
  FakeMotor motor_;

  std::atomic<int> sign_ins_{0}, answers_{0}, sign_outs_{0}, streams_made_{0}, imports_{0};
  std::shared_ptr<std::atomic<int>> dials_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tavrel::testkit
