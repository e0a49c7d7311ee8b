// The cloud link: linking and unlinking the hub, the relay host that runs
// while it is linked, and the announcement of a hub waiting to be paired.
#include <boost/url/parse.hpp>

#include "worker/remote/remote.h"

#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "cloud/lan.h"
#include "cloud/relay_host.h"
#include "cloud/remote_sessions.h"
#include "httpserver/reply.h"
#include "live/rtc_engine.h"
#include "live/wake.h"
#include "provider/provider.h"
#include "worker/hub/errors.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

constexpr size_t kMaxLinkToken = 512;
constexpr char kBadUrl[] = "cloud_url must be an https URL";

bool CloudUrlOK(const std::string& url, bool allow_http) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo()) return false;
  const std::string scheme = base::Lower(parsed->scheme());
  return scheme == "https" || (allow_http && scheme == "http");
}

}  // namespace

// One relay host from its start to the end of its task. The host is
// destroyed before the sessions it calls into.
struct Remote::HostRun {
  std::unique_ptr<cloud::RelaySessions> sessions;
  std::unique_ptr<cloud::RelayHost> host;
  std::stop_source stop;
  base::Signal finished;
  std::shared_ptr<HostRun> previous;  // until it has finished
};

std::shared_ptr<const cloud::Cloud> Remote::NewCloud(const std::string& url) const {
  cloud::CloudOptions options;
  options.allow_http = opts_.allow_insecure_cloud;
  return std::make_shared<const cloud::Cloud>(url, opts_.identity, options);
}

std::vector<cloud::RelayCamera> Remote::RelayCameras() {
  std::vector<cloud::RelayCamera> out;
  for (const auto& c : opts_.cameras()) out.push_back({c.did, c.name, c.model, c.online});
  return out;
}

void Remote::StartHost() {
  std::optional<cloud::CloudLink> link;
  try {
    link = cloud::LoadCloudLink(opts_.store->Path("cloud.json"));
  } catch (const std::exception& e) {
    log::Error("cloud link file unreadable", {{"kind", KindOf(e)}});
    return;
  }
  if (!link) return;
  if (link->worker_id != opts_.identity->WorkerId()) {
    log::Error("cloud link belongs to another identity; unlink and link again");
    return;
  }
  std::shared_ptr<const cloud::Cloud> client;
  try {
    client = NewCloud(link->url);
  } catch (const std::exception&) {
    log::Error("cloud link has a bad URL");
    return;
  }

  auto run = std::make_shared<HostRun>();
  cloud::RemoteSessionHooks sessions;
  sessions.authorize = [this](const cloud::ViewerOffer& offer) { return Authorize(offer); };
  sessions.open = [this](std::string_view offer, live::SessionOptions options) {
    return opts_.engine->OpenSession(offer, std::move(options));
  };
  sessions.ice = [client] { return client->Ice(); };
  sessions.cameras = [this] { return opts_.cameras(); };
  sessions.stream = [this](std::string_view quality, const provider::Camera& camera) {
    return opts_.stream(quality, camera);
  };
  run->sessions = std::make_unique<cloud::RelaySessions>(std::move(sessions), opts_.identity, *opts_.clock);

  cloud::RelayHooks hooks;
  hooks.cameras = [this] { return RelayCameras(); };
  hooks.cameras_for = [this](const std::string& account) { return CamerasFor(account); };
  hooks.relay = [this](const cloud::RelayMessage& m) { opts_.relay(m); };
  hooks.grants = [this](std::string_view kind, std::string_view share, std::string_view blob) {
    opts_.shares->GrantMessage(kind, share, blob);
  };
  hooks.local = [this] { return cloud::LanEndpoints(opts_.api_port); };
  hooks.sessions = run->sessions.get();
  // After the machine slept the link reconnects at once, not after its
  // back-off.
  hooks.woken = [] { return live::Woken(); };
  run->host = std::make_unique<cloud::RelayHost>(client, link->account_id, std::move(hooks), *opts_.clock);

  {
    std::lock_guard lock(mu_);
    if (host_) host_->stop.request_stop();
    run->previous = std::move(host_);
    host_ = run;
    link_ = *link;
  }
  log::Info("remote viewing through the cloud is on", {{"account_id", link->account_id}});
  opts_.tasks->Start([run](std::stop_token stop) {
    std::stop_callback on_stop(stop, [run] { run->stop.request_stop(); });
    // One relay host at a time: the one before closes its link first.
    const bool go = !run->previous || run->previous->finished.Wait(run->stop.get_token());
    run->previous.reset();
    if (go) run->host->Run(run->stop.get_token());
    run->finished.Fire();
  });
}

void Remote::StopHost() {
  std::shared_ptr<HostRun> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(host_);
    host_.reset();
    link_.reset();
  }
  if (run) run->stop.request_stop();
}

bool Remote::RelayOnline() {
  std::lock_guard lock(mu_);
  return host_ && host_->host->Connected();
}

std::string Remote::LinkedAccount() {
  std::lock_guard lock(mu_);
  return link_ ? link_->account_id : "";
}

void Remote::RestartHost() {
  StopHost();
  StartHost();
}

void Remote::Unlinked() {
  StopHost();
  // An announce loop resting because the hub was linked elsewhere goes on.
  announcer_.Now();
}

void Remote::UnlinkForReset() {
  std::optional<cloud::CloudLink> link;
  try {
    link = cloud::LoadCloudLink(opts_.store->Path("cloud.json"));
  } catch (const std::exception&) {
    return;
  }
  if (!link) return;
  try {
    NewCloud(link->url)->Unlink();
  } catch (const std::exception&) {
    log::Warn("reset: the cloud could not be told; remove this mini PC in the app");
  }
}

void Remote::UnlinkCloud() {
  UnlinkForReset();
  Unlinked();
  std::error_code ec;
  std::filesystem::remove(opts_.store->Path("cloud.json"), ec);
  if (ec) throw Error("worker: remove cloud link: " + ec.message());
}

cloud::RelaySessions* Remote::RemoteSessions() {
  std::lock_guard lock(mu_);
  return host_ ? host_->sessions.get() : nullptr;
}

void Remote::HandleCloudLink(ResponseWriter& w, Request& r) {
  std::string token, url;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader o(body);
        token = o.Optional<std::string>("link_token").value_or("");
        url = o.Optional<std::string>("cloud_url").value_or("");
        o.Finish();
      })) {
    return;
  }
  if (url.empty()) url = opts_.cloud_url;
  if (token.empty() || token.size() > kMaxLinkToken) {
    return httpserver::WriteError(w, 422, "invalid_request", "link_token is required");
  }
  if (url.empty()) {
    return httpserver::WriteError(w, 422, "invalid_request", "cloud_url is required: this worker has no default cloud");
  }
  if (!CloudUrlOK(url, opts_.allow_insecure_cloud)) return httpserver::WriteError(w, 422, "invalid_request", kBadUrl);
  const auto path = opts_.store->Path("cloud.json");
  bool linked = false;
  {
    std::lock_guard lock(mu_);
    linked = link_.has_value();
  }
  std::error_code ec;
  if (linked || std::filesystem::exists(path, ec)) {
    return httpserver::WriteError(w, 409, "already_linked", "this mini PC is already linked to an account");
  }
  std::shared_ptr<const cloud::Cloud> client;
  try {
    client = NewCloud(url);
  } catch (const std::exception&) {
    return httpserver::WriteError(w, 422, "invalid_request", kBadUrl);
  }
  cloud::CloudLink link;
  try {
    link = client->Link(token, opts_.name());
  } catch (const cloud::CloudError& e) {
    if (e.code() == "worker_limit") {
      return httpserver::WriteError(
          w, 403, "worker_limit", "this account already has a mini PC; remove it in the app before linking this one");
    }
    if (e.status() >= 400 && e.status() <= 499) {
      log::Warn("cloud refused the link token", {{"status", e.status()}, {"code", e.code()}});
      return httpserver::WriteError(w, 403, "link_rejected", "the cloud refused the link token",
                                    {{"cloud_code", e.code()}});
    }
    log::Warn("cloud unreachable while linking", {{"kind", KindOf(e)}});
    return httpserver::WriteError(w, 502, "cloud_unreachable", "could not reach the cloud");
  } catch (const std::exception& e) {
    log::Warn("cloud unreachable while linking", {{"kind", KindOf(e)}});
    return httpserver::WriteError(w, 502, "cloud_unreachable", "could not reach the cloud");
  }
  try {
    cloud::SaveCloudLink(path, {client->BaseUrl(), link.worker_id, link.account_id});
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "cloud/link", e);
  }
  StartHost();
  announcer_.Now();
  httpserver::WriteJson(w, 200, {{"worker_id", link.worker_id}, {"account_id", link.account_id}});
}

void Remote::HandleCloudUnlink(ResponseWriter& w, Request& r) {
  const auto path = opts_.store->Path("cloud.json");
  std::optional<cloud::CloudLink> link;
  std::exception_ptr failure;
  try {
    link = cloud::LoadCloudLink(path);
    if (!link) return w.WriteHeader(204);
    NewCloud(link->url)->Unlink();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && r.QueryValue("force") != "true") {
    std::string kind;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      kind = KindOf(e);
    }
    log::Warn("cloud unreachable while unlinking", {{"kind", kind}});
    return httpserver::WriteError(w, 502, "cloud_unreachable", "could not tell the cloud; retry, or pass force=true");
  }
  Unlinked();
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return httpserver::InternalError(w, "cloud/unlink", std::system_error(ec));
  }
  w.WriteHeader(204);
}

bool Remote::WaitsToBePaired() {
  {
    std::lock_guard lock(mu_);
    if (link_) return false;
  }
  return !Paired() && opts_.announce_enabled();
}

void Remote::AnnounceLoop(std::stop_token stop) {
  if (opts_.cloud_url.empty()) return;
  std::shared_ptr<const cloud::Cloud> client;
  try {
    client = NewCloud(opts_.cloud_url);
  } catch (const std::exception&) {
    log::Warn("announce disabled: bad cloud URL");
    return;
  }
  announcer_.Run(stop, [this, client](bool pairing) {
    client->Announce(
        {opts_.name(), kVersion, cloud::LanEndpoints(opts_.pair_port), pairing, opts_.identity->KeyFingerprint()});
  });
}

}  // namespace tavrel::worker
