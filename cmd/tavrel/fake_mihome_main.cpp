// The console program over the Mi Home provider with a scripted backend
// (scripted_mihome_testing.h), for tests: the provider saves and restores
// the session file as in production. Its script comes from the
// environment:
//   FAKE_SIGNIN   outcomes of the sign-in and each answer, in order, comma
//                 separated: ok, captcha, email, wrong (code not accepted),
//                 refused (account or password)
//   FAKE_CAMERAS  the camera list as JSON ([{"did":..,"region":..}, ...])
//   FAKE_RTSP     the RTSP address every stream of the fake dials (a real
//                 server of the test's camera network)
#include <cstdlib>
#include <sstream>

#include "base/json.h"
#include "console.h"
#include "mihome.h"
#include "provider/rtsp/producer.h"
#include "scripted_mihome_testing.h"
#include "testkit/fake_provider.h"

namespace {

using namespace tavrel;

std::exception_ptr Outcome(const std::string& word) {
  if (word == "captcha") return std::make_exception_ptr(provider::Challenge("captcha", base::Bytes{0xff, 0xd8}, ""));
  if (word == "email") return std::make_exception_ptr(provider::Challenge("email", {}, "a***@example.com"));
  if (word == "wrong") return std::make_exception_ptr(Error(provider::kErrCodeNotAccepted));
  if (word == "refused") return std::make_exception_ptr(Error(provider::kErrAccountOrPassword));
  return nullptr;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  cmd::SetMiHome([](const worker::MiHomeDeps& deps) {
    auto p = std::make_shared<testkit::FakeProvider>();
    std::stringstream script(Env("FAKE_SIGNIN"));
    bool first = true;
    for (std::string word; std::getline(script, word, ',');) {
      (first ? p->QueueSignIn(Outcome(word)) : p->QueueAnswer(Outcome(word)));
      first = false;
    }
    std::vector<provider::Camera> cams;
    if (!Env("FAKE_CAMERAS").empty()) {
      for (const auto& c : json::Parse(Env("FAKE_CAMERAS"))) {
        provider::Camera cam;
        cam.did = c.value("did", "");
        cam.name = c.value("name", "");
        cam.model = c.value("model", "");
        cam.ip = c.value("ip", "");
        cam.online = c.value("online", false);
        cam.region = c.value("region", "");
        cams.push_back(cam);
      }
    }
    p->SetCameras(cams);
    if (const std::string url = Env("FAKE_RTSP"); !url.empty()) {
      p->SetDial([url](std::stop_token cancel) -> std::shared_ptr<live::Producer> {
        return provider::rtsp::RtspProducer::Open(url, std::move(cancel));
      });
    }
    return cmd::NewScriptedMiHome(p, deps);
  });
  return cmd::Main(argc, argv);
}
