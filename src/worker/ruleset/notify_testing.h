// Test helper: notifications over a store with two cameras, an owner who
// signs grants, and an executor whose pushes go to a recorder (or to the
// push sender a test sets).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "actions/cloud_notifier.h"
#include "actions/executor.h"
#include "base/json.h"
#include "cloud/identity.h"
#include "httpserver/recorder.h"
#include "testkit/fake_cloud.h"
#include "testkit/test_ca.h"
#include "worker/hub/principal.h"
#include "worker/ruleset/notify.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker::testing {

struct Reply {
  int status = 0;
  json::Json body;  // null when empty or not JSON
};

// Keeps every push it is asked to send.
class RecordingNotifier : public actions::Notifier {
 public:
  void Notify(const actions::Notification& push) const override {
    std::lock_guard lock(mu_);
    pushes_.push_back(push);
  }
  std::vector<actions::Notification> Pushes() const {
    std::lock_guard lock(mu_);
    return pushes_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<actions::Notification> pushes_;
};

// The fake cloud on loopback that the pushes of an executor built with
// hooks reach, signed by a hub identity made from seed; its http_post
// actions may reach loopback too.
class CloudPushes {
 public:
  CloudPushes(const std::filesystem::path& dir, uint8_t seed, actions::Hooks& hooks)
      : identity(cloud::Identity::FromSeed(base::Bytes(32, seed))) {
    fake.SetWorkerKey(identity->PublicKey());
    const std::string ca_file = testkit::WritePem(dir, "ca.pem", ca.CertPem()).string();
    cloud = std::make_shared<const cloud::Cloud>(fake.BaseUrl(), identity, cloud::CloudOptions{false, ca_file});
    hooks.notifier = [c = cloud] { return std::make_shared<const actions::CloudNotifier>(c); };
    hooks.notify_backoff = std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(20)};
    actions::Poster poster;
    poster.allow_loopback = true;
    hooks.poster = std::make_shared<const actions::Poster>(poster);
  }

  testkit::TestCa ca;
  testkit::FakeCloud fake{&ca};
  std::shared_ptr<const cloud::Identity> identity;
  std::shared_ptr<const cloud::Cloud> cloud;
};

class NotifyFixture : public GrantFixture {
 public:
  NotifyFixture() {
    AddCamera("cam1");
    AddCamera("cam2");
  }

  // Built on first use, so a test can change options_ and hooks first.
  Notify& N() {
    if (!notify_) {
      NotifyOptions o;
      o.store = store.get();
      o.clock = &clock;
      o.worker_id = std::string(kWorkerId);
      o.owner = &owner;
      o.viewers = ctx;
      o.executor = [this]() -> actions::Executor& { return X(); };
      o.cloud_account = [this] { return cloud_account; };
      o.incidents = incidents;
      notify_ = std::make_unique<Notify>(std::move(o));
    }
    return *notify_;
  }
  actions::Executor& X() {
    if (!exec_) {
      actions::Hooks h = hooks;
      if (h.clock == nullptr) h.clock = &clock;
      if (!h.notifier) h.notifier = [this] { return recorder; };
      N().FillHooks(h);
      exec_ = std::make_unique<actions::Executor>(std::move(h));
    }
    return *exec_;
  }

  static Caller OwnerCaller() { return Caller{Role::kOwner, {}, Credential::kDevice, nullptr}; }
  Caller ViewerCaller(const sharing::Grant& g) {
    auto view = std::make_shared<const GrantView>(ctx, g, "local", clock.NowMs());
    return Caller{Role::kViewer, view->Cameras(), Credential::kNone, view};
  }
  // A stored grant of the account, for its key (else viewer_key).
  sharing::Grant Viewer(const std::string& account, std::vector<std::string> cameras,
                        std::vector<std::string> perms, const std::string& id,
                        std::optional<base::Bytes> account_key = std::nullopt) {
    sharing::Grant g;
    g.id = id;
    g.version = 1;
    g.worker_id = std::string(kWorkerId);
    g.account_id = account;
    g.account_key = account_key.value_or(viewer_key.Public());
    g.cameras = std::move(cameras);
    g.perms = std::move(perms);
    g.issued_at = clock.NowMs() / 1000;
    Store(g);
    return g;
  }

  using Handler = void (Notify::*)(httpserver::ResponseWriter&, httpserver::Request&);
  Reply Call(Handler h, const Caller& caller, const std::map<std::string, std::string>& path,
             const std::string& body = "") {
    httpserver::Request r;
    for (const auto& [k, v] : path) r.SetPathValue(k, v);
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    r.SetBody(body, false);
    r.SetValue(caller);
    httpserver::ResponseRecorder w;
    (N().*h)(w, r);
    Reply out{w.status(), nullptr};
    try {
      if (!w.body().empty()) out.body = json::Parse(w.body());
    } catch (const std::exception&) {
    }
    return out;
  }
  Reply PutKey(const Caller& c, const std::string& device, const base::Bytes& key) {
    return Call(&Notify::HandleKeyPut, c, {{"device_id", device}},
                json::Dump(json::Json{{"key", base::Base64UrlEncode(key)}}));
  }

  sharing::testing::TestKey viewer_key;
  std::string cloud_account = "acct_owner";
  std::shared_ptr<Incidents> incidents;
  actions::Hooks hooks;
  std::shared_ptr<RecordingNotifier> recorder = std::make_shared<RecordingNotifier>();

 private:
  std::unique_ptr<Notify> notify_;
  std::unique_ptr<actions::Executor> exec_;  // last: stopped before notify_ goes
};

}  // namespace tavrel::worker::testing
