// Bench kit: an in-process worker in a fresh directory, with its API table
// behind a mux that stamps every request as the owner's device, and its fake
// Mi Home provider.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "testkit/fake_provider.h"
#include "testkit/tempdir.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/worker.h"

namespace tavrel::worker::bench {

// The API table of the bindings behind a mux that stamps every request as
// the owner's device.
inline std::unique_ptr<httpserver::Mux> OwnerMux(const RouteBindings& bindings) {
  return std::make_unique<httpserver::Mux>(
      httpserver::MuxOptions{.listener = "api",
                             .viewer_check =
                                 [](httpserver::ResponseWriter&, httpserver::Request& r) {
                                   r.SetValue(Caller{Role::kOwner, {}, Credential::kDevice});
                                   return true;
                                 }},
      ApiRoutes(bindings));
}

struct OwnerHub {
  testkit::TempDir dir;
  testkit::FakeProvider* mi = nullptr;
  std::unique_ptr<Worker> worker;
  std::unique_ptr<httpserver::Mux> mux;

  OwnerHub() {
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    Config c;
    c.data_dir = dir / "data";
    c.pair_addr = "127.0.0.1:0";
    c.api_addr = "127.0.0.1:0";
    c.rtc.listen = ":0";
    c.new_mihome = [this](const MiHomeDeps&) {
      auto fake = std::make_unique<testkit::FakeProvider>();
      mi = fake.get();
      return fake;
    };
    worker = Worker::New(c);
    mux = OwnerMux(worker->ApiBindings());
  }

  // The body of a GET that answers 200; empty otherwise.
  std::string Get(const std::string& path) {
    httpserver::Request r;
    r.method = "GET";
    r.target = r.path = path;
    mux->Prepare(r);
    r.SetBody("", false);
    httpserver::ResponseRecorder w;
    mux->Serve(w, r);
    return w.status() == 200 ? w.body() : "";
  }
};

}  // namespace tavrel::worker::bench
