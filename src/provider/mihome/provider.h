// The Mi Home provider: Xiaomi cameras of the owner's Mi Home account. It
// keeps one Backend (a Client) at a time: signed out from the start, signed
// in by Restore (the session file), SignIn and Answer, or ImportSession,
// and replaced whole by SignOut.
//
// Threading: any thread, as the provider contract says. The provider's lock
// guards only the backend reference; every operation copies the reference
// and calls the backend with no provider lock held, so the provider's and a
// client's locks are never held together. Session file writes are
// serialised by a lock of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dataprotect.h"
#include "provider/mihome/client.h"
#include "provider/mihome/spec_store.h"
#include "provider/provider.h"

namespace tavrel::provider::mihome {

struct Options {
  // The session file; empty: sign-ins are not saved.
  std::filesystem::path session_path;
  // Seals the saved pass token; required when session_path is set.
  std::optional<platform::DataProtector> protector;
  // The clients' settings (the provider sets on_session_changed).
  ClientOptions client;
  // A fresh signed-out backend; empty: a new Client.
  std::function<std::shared_ptr<Backend>()> new_backend;
  // A backend signed in with a saved session; empty: Client::Restore.
  std::function<std::shared_ptr<Backend>(const Session&)> restore;
  // The region chosen at sign-in ("" for none), and its store.
  std::function<std::string()> region;
  std::function<void(const std::string&)> set_region;
  // Time of probe steps; the system clock when null.
  base::Clock* clock = nullptr;
  // The MIoT specification cache; none: capabilities from the model table
  // and defaults only. Left null with spec_dir set, the provider makes one
  // in spec_dir from miot_spec_url (with the clock and the account's trust
  // anchors).
  std::shared_ptr<SpecStore> spec;
  std::filesystem::path spec_dir;
  // The MIoT specification service; empty: kMiotSpecUrl; "-": no cache.
  std::string miot_spec_url;
};

class Provider final : public provider::Provider,
                       public provider::Capable,
                       public provider::StreamProber,
                       public provider::Mover,
                       public provider::Prober,
                       public provider::Talker,
                       public provider::SessionKeeper {
 public:
  explicit Provider(Options options);

  provider::Account GetAccount() override;
  void Answer(const provider::ChallengeKind& kind, const std::string& answer) override;
  std::pair<std::vector<provider::Camera>, bool> Cameras() override;
  provider::Info GetInfo() override;
  bool Ready() override;
  // A missing or unreadable session file leaves the provider signed out
  // without an error; a refused token throws "mihome: session rejected ...".
  void Restore() override;
  void SignIn(const provider::Credentials& credentials) override;
  void SignOut() override;
  std::shared_ptr<live::Stream> Stream(const provider::Camera& camera, const provider::StreamOptions& options) override;
  void Validate(const provider::Credentials& credentials) override;
  void Wake(const provider::Camera& camera) override;

  // From the model table, the cached specification or defaults; never the
  // network.
  provider::Capabilities GetCapabilities(const provider::Camera& camera) override;
  // The model and "|" and the firmware version.
  std::string StreamFingerprint(const provider::Camera& camera) override;
  std::vector<streamprobe::Level> StreamLevels(std::stop_token stop, const provider::Camera& camera) override;

  // Never fails: each problem is a step that is not ok (see probe.h).
  provider::ProbeReport Probe(std::stop_token stop, const provider::Camera& camera,
                              std::shared_ptr<live::Producer> producer, const provider::ProbeOptions& options) override;
  // Over the stream's MISS connection (see control.h).
  provider::StepResult Step(std::stop_token stop, const provider::Camera& camera,
                            std::shared_ptr<live::Producer> producer, const std::string& direction) override;
  std::unique_ptr<provider::Speaker> OpenSpeaker(std::stop_token stop, const provider::Camera& camera,
                                                 std::shared_ptr<live::Producer> producer,
                                                 const std::string& codec) override;

  // The signed-in backend's session; empty while signed out.
  provider::Session CurrentSession() override;
  // The session file, unsealed. Throws when sign-ins are not saved, or as
  // LoadSession does.
  provider::Session SavedSession() override;
  // Installs a backend signed in with this session, after saving it sealed
  // as a sign-in does. Throws kErrAccountOrPassword when refused, the
  // save's error otherwise (the old backend then stays).
  void ImportSession(const provider::Session& session) override;

  // The current backend (for the optional abilities).
  std::shared_ptr<Backend> backend();

 private:
  void Finish(const std::function<void()>& step, bool answer);
  void Save(const Session& session);
  void Install(std::shared_ptr<Backend> b);

  Options opts_;
  std::mutex save_mu_;  // serialises session file writes
  std::mutex mu_;       // guards b_ only
  std::shared_ptr<Backend> b_;
};

}  // namespace tavrel::provider::mihome
