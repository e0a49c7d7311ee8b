// Test helper: the real Mi Home provider, which saves its session sealed as
// it does in production, over a backend that plays a testkit::FakeProvider's
// script (sign-in outcomes, the camera list, dials). The console's tests and
// its test program sign in, restore and import through it, so what lands in
// the data directory is what the hub itself writes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataprotect.h"
#include "provider/mihome/provider.h"
#include "provider/mihome/session.h"
#include "testkit/fake_provider.h"
#include "worker/hub/config.h"

namespace tavrel::cmd {

// Signed in while the script is; a challenge's answer goes to the script's
// Answer whatever its kind.
class ScriptedBackend final : public provider::mihome::Backend {
 public:
  explicit ScriptedBackend(std::shared_ptr<testkit::FakeProvider> script) : script_(std::move(script)) {}

  // The script's cameras of that region.
  std::vector<provider::Camera> Cameras(const std::string& region) override {
    std::vector<provider::Camera> list = script_->Cameras().first;
    std::erase_if(list, [&](const provider::Camera& c) { return c.region != region; });
    return list;
  }
  bool LoggedIn() override { return script_->Ready(); }
  void Login(const std::string& user, const std::string& password) override {
    script_->SignIn({{"username", user}, {"password", password}});
  }
  provider::mihome::Session GetSession() override {
    const provider::Session s = script_->CurrentSession();
    return {s.user_id, s.pass_token};
  }
  std::shared_ptr<live::Stream> Stream(const provider::Camera& camera,
                                       const provider::StreamOptions& options) override {
    return script_->Stream(camera, options);
  }
  void SubmitCaptcha(const std::string& text) override { script_->Answer("captcha", text); }
  void SubmitCode(const std::string& code) override { script_->Answer("email", code); }
  void Wake(const provider::Camera& camera) override { script_->Wake(camera); }

 private:
  std::shared_ptr<testkit::FakeProvider> script_;
};

// What seals a session file: the machine key of the folder that holds it
// (the data directory unless -session names another).
inline platform::DataProtector SessionProtector(const std::filesystem::path& session_file) {
  return platform::DataProtector::ForDataDir(session_file.parent_path());
}

// Saves a session as the provider below does.
inline void SaveSealedSession(const std::filesystem::path& session_file, const provider::Session& s) {
  provider::mihome::SaveSession(session_file, {s.user_id, s.pass_token}, SessionProtector(session_file));
}

// The provider over deps' session file. Restoring or importing a session
// hands it to the script's ImportSession.
inline std::unique_ptr<provider::Provider> NewScriptedMiHome(std::shared_ptr<testkit::FakeProvider> script,
                                                             const worker::MiHomeDeps& deps) {
  provider::mihome::Options o;
  o.session_path = deps.session_path;
  o.protector = SessionProtector(deps.session_path);
  o.new_backend = [script] { return std::make_shared<ScriptedBackend>(script); };
  o.restore = [script](const provider::mihome::Session& s) {
    script->ImportSession({s.user_id, s.pass_token});
    return std::make_shared<ScriptedBackend>(script);
  };
  o.region = deps.read_region;
  o.set_region = deps.write_region;
  o.clock = deps.clock;
  return std::make_unique<provider::mihome::Provider>(std::move(o));
}

}  // namespace tavrel::cmd
