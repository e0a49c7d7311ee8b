#include "provider/mihome/client.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "live/connection.h"
#include "live/errors.h"
#include "live/scrub.h"
#include "xiaomi/crypto/crypto.h"
#include "xiaomi/dial.h"

namespace tavrel::provider::mihome {
namespace {

constexpr std::string_view kLegacyModels[] = {"isa.camera.isc5", "loock.cateye.v01", "lumi.camera.gwagl01",
                                              "chuangmi.camera.ipc019e", "chuangmi.camera.xiaobai"};
// A device page holds this many devices; a region stops after kMaxPages
// pages whatever the cloud says, so a cloud that never stops paging ends.
constexpr int kPageSize = 200;
constexpr int kMaxPages = 20;
// Vendor numbers of the vendor look-up and their names in the camera URL.
std::string VendorName(int64_t vendor) {
  switch (vendor) {
    case 1: return "tutk";
    case 3: return "agora";
    case 4: return "cs2";
    case 6: return "mtp";
    default: return std::to_string(vendor);
  }
}

std::string Hex(std::span<const uint8_t> bytes) { return base::Lower(base::HexEncode(bytes)); }

std::string BuildUrl(const std::string& ip, const std::map<std::string, std::string>& query) {
  std::string url = "xiaomi://" + ip + "?";
  bool first = true;
  for (const auto& [key, value] : query) {
    if (!first) url += '&';
    first = false;
    url += key + "=" + base::QueryEscape(value);
  }
  return url;
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

bool IsRefusedSession(const std::exception& e) {
  auto* status = dynamic_cast<const xiaomi::StatusError*>(&e);
  return status != nullptr && status->status() == 401;
}

}  // namespace

bool IsLegacyModel(std::string_view model) {
  return std::find(std::begin(kLegacyModels), std::end(kLegacyModels), model) != std::end(kLegacyModels);
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

std::shared_ptr<Client> Client::New(ClientOptions options) {
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

std::shared_ptr<Client> Client::Restore(const Session& session, ClientOptions options) {
  auto client = New(std::move(options));
  client->session_ = session;
  client->Refresh();
  return client;
}

bool Client::LoggedIn() {
  std::lock_guard lock(mu_);
  return cloud_ != nullptr;
}

Session Client::GetSession() {
  std::lock_guard lock(mu_);
  return session_;
}

void Client::LoginStepLocked(const std::function<void(xiaomi::Cloud&)>& step) {
  try {
    step(*pending_);
  } catch (const xiaomi::LoginError& e) {
    if (!e.captcha().empty()) {
      challenge_ = "captcha";
      throw provider::Challenge("captcha", e.captcha(), "");
    }
    challenge_ = e.verify_email().empty() ? "phone" : "email";
    throw provider::Challenge(challenge_, {}, challenge_ == "email" ? e.verify_email() : e.verify_phone());
  }
  std::unique_ptr<xiaomi::Cloud> done = std::move(pending_);
  challenge_.clear();
  if (done->user_id().empty() || done->pass_token().empty()) throw Error("mihome: login finished without tokens");
  session_ = {done->user_id(), done->pass_token()};
  cloud_ = std::move(done);
}

void Client::Login(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  pending_ = std::make_unique<xiaomi::Cloud>(options_.account);
  challenge_.clear();
  LoginStepLocked([&](xiaomi::Cloud& c) { c.Login(user, password); });
}

void Client::SubmitCaptcha(const std::string& text) {
  std::lock_guard lock(mu_);
  if (!pending_ || challenge_ != "captcha") throw Error(provider::kErrNoPendingChallenge);
  LoginStepLocked([&](xiaomi::Cloud& c) { c.LoginWithCaptcha(text); });
}

void Client::SubmitCode(const std::string& code) {
  std::lock_guard lock(mu_);
  if (!pending_ || (challenge_ != "email" && challenge_ != "phone")) throw Error(provider::kErrNoPendingChallenge);
  LoginStepLocked([&](xiaomi::Cloud& c) { c.LoginWithVerify(std::string(base::Trim(code))); });
}

void Client::Refresh() {
  Session changed;
  {
    std::lock_guard lock(mu_);
    if (!session_.usable()) throw Error(live::kErrNotLoggedIn);
    auto cloud = std::make_shared<xiaomi::Cloud>(options_.account);
    try {
      cloud->LoginWithToken(session_.user_id, session_.pass_token);
    } catch (const std::exception& e) {
      throw Wrap("mihome: session rejected, login again", e);
    }
    if (!cloud->pass_token().empty() && cloud->pass_token() != session_.pass_token) {
      session_.pass_token = cloud->pass_token();
      changed = session_;
    }
    cloud_ = std::move(cloud);
  }
  if (changed.usable() && options_.on_session_changed) options_.on_session_changed(changed);
}

std::string Client::ApiBase(const std::string& region) const {
  if (auto it = options_.region_bases.find(region); it != options_.region_bases.end()) return it->second;
  const std::string base = options_.api_base.empty() ? kApiBase : options_.api_base;
  if (region == "de" || region == "i2" || region == "ru" || region == "sg" || region == "us") {
    constexpr std::string_view kScheme = "https://";
    if (base.starts_with(kScheme)) return std::string(kScheme) + region + "." + base.substr(kScheme.size());
  }
  return base;
}

std::string Client::Request(const std::string& region, const std::string& path, const std::string& data,
                            std::stop_token stop) {
  auto call = [&] {
    std::shared_ptr<const xiaomi::Cloud> cloud;
    {
      std::lock_guard lock(mu_);
      cloud = cloud_;
    }
    if (!cloud) throw Error(live::kErrNotLoggedIn);
    return cloud->Request(ApiBase(region), path, data, stop);
  };
  try {
    return call();
  } catch (const Error& e) {
    if (!IsRefusedSession(e)) throw;
  }
  Refresh();
  return call();
}

std::vector<provider::Camera> Client::Cameras(const std::string& region) {
  std::vector<provider::Camera> out;
  std::string start;
  for (int page = 0; page < kMaxPages; ++page) {
    const std::string data = json::Dump(json::Json{{"limit", kPageSize}, {"start_did", start}});
    DevicePage p = ParseDevicePage(Request(region, "/v2/home/device_list_page", data), region);
    for (auto& c : p.cameras) out.push_back(std::move(c));
    if (!p.has_more || p.next_start_did.empty() || p.next_start_did == start) break;
    start = p.next_start_did;
  }
  return out;
}

std::vector<PropValue> Client::Props(const std::string& region, const std::string& did,
                                     const std::vector<PropId>& ids) {
  json::Json params = json::Json::array();
  for (const auto& id : ids) params.push_back({{"did", did}, {"siid", id.siid}, {"piid", id.piid}});
  return ParseProps(Request(region, "/miotspec/prop/get", json::Dump(json::Json{{"params", params}})));
}

void Client::Wake(const provider::Camera& camera) {
  if (camera.model.find(".cateye.") == std::string::npos) throw Error(provider::kErrNotSupported);
  Request(camera.region, "/home/rpc/" + base::QueryEscape(camera.did),
          R"({"id":1,"method":"wakeup","params":{"video":"1"}})");
}

std::map<std::string, std::string> Client::LegacyKeys(const provider::Camera& camera, std::stop_token stop) {
  xiaomi::crypto::KeyPair pair = xiaomi::crypto::GenerateKey();
  const std::string pub = Hex(pair.public_key);
  const DevicePass pass = ParseDevicePass(Request(
      camera.region, "/device/devicepass", json::Dump(json::Json{{"did", camera.did}, {"toSignAppData", pub}}), stop));
  std::map<std::string, std::string> keys{{"uid", pass.p2p_id}};
  if (!pass.sign.empty()) {
    keys["client_public"] = pub;
    keys["client_private"] = Hex(pair.private_key.bytes());
    keys["device_public"] = pass.public_key;
    keys["sign"] = pass.sign;
  } else {
    keys["password"] = pass.password;
  }
  return keys;
}

std::map<std::string, std::string> Client::MissKeys(const provider::Camera& camera, std::stop_token stop) {
  xiaomi::crypto::KeyPair pair = xiaomi::crypto::GenerateKey();
  const std::string pub = Hex(pair.public_key);
  std::string result;
  try {
    result = Request(
        camera.region, "/v2/device/miss_get_vendor",
        json::Dump(json::Json{{"app_pubkey", pub}, {"did", camera.did}, {"support_vendors", "TUTK_CS2_MTP"}}), stop);
  } catch (const Error& e) {
    if (std::string_view(e.what()).find("no available vendor support") == std::string_view::npos) throw;
    return LegacyKeys(camera, stop);
  }
  const VendorKeys v = ParseVendor(result);
  std::map<std::string, std::string> keys{{"client_public", pub},
                                          {"client_private", Hex(pair.private_key.bytes())},
                                          {"device_public", v.public_key},
                                          {"sign", v.sign},
                                          {"vendor", VendorName(v.vendor)}};
  if (v.vendor == 1) keys["uid"] = v.p2p_id;
  return keys;
}

std::string Client::CameraUrl(const provider::Camera& camera, const provider::StreamOptions& options,
                              std::stop_token stop) {
  std::map<std::string, std::string> query{{"did", camera.did}, {"model", camera.model}};
  if (!options.quality.empty()) query["subtype"] = options.quality;
  if (options.channel != 0) query["channel"] = std::to_string(options.channel);
  if (options.no_audio) query["audio"] = "0";
  std::map<std::string, std::string> keys;
  try {
    keys = IsLegacyModel(camera.model) ? LegacyKeys(camera, stop) : MissKeys(camera, stop);
  } catch (const std::exception& e) {
    throw Wrap("mihome: get keys for " + camera.did, e);
  }
  for (auto& [key, value] : keys) {
    query[key] = value;
    Wipe(value);
  }
  std::string url = BuildUrl(camera.ip, query);
  Wipe(query["client_private"]);
  return url;
}

std::shared_ptr<live::Producer> Client::Dial(const provider::Camera& camera, const provider::StreamOptions& options,
                                             std::stop_token stop) {
  // One record per dial, with the camera's id; the reason is scrubbed, as a
  // protocol's error may quote the camera URL and its keys.
  try {
    auto producer = Open(camera, options, stop);
    const auto* conn = dynamic_cast<const live::ConnectionBase*>(producer.get());
    log::Info("Mi Home camera connected",
              {{"camera", camera.did}, {"model", camera.model}, {"protocol", conn ? conn->protocol : ""}});
    return producer;
  } catch (const std::exception& e) {
    log::Info("Mi Home camera not connected",
              {{"camera", camera.did}, {"model", camera.model}, {"reason", live::Scrub(e.what())}});
    throw;
  }
}

std::shared_ptr<live::Producer> Client::Open(const provider::Camera& camera, const provider::StreamOptions& options,
                                             std::stop_token stop) {
  if (camera.ip.empty())
    throw Error("mihome: camera " + camera.did + " (" + camera.name + ") has no local IP, is it online?");
  // The address comes from the cloud: only a camera on the home network is
  // dialled, never loopback, a public or a link-local address.
  const auto ip = base::ParseIp(camera.ip);
  if (!ip || !base::IsCameraTarget(*ip, false))
    throw Error("mihome: camera " + camera.did + " (" + camera.name + ") has no private local IP");
  try {
    Wake(camera);
  } catch (const std::exception&) {
    // Most models have no wake-up; a failed one may still find it awake.
  }
  std::string url = CameraUrl(camera, options, stop);
  try {
    const xiaomi::DialOptions dial{.stop = stop, .tutk_password = options_.tutk_password};
    auto producer = options_.dial ? options_.dial(url, dial) : xiaomi::Dial(url, dial);
    Wipe(url);
    return producer;
  } catch (const std::exception& e) {
    Wipe(url);
    const std::string context = "mihome: connect to " + camera.did + " at " + camera.ip;
    // A protocol's error may quote the URL and its keys: those never leave.
    const std::string cause = live::Scrub(e.what());
    if (cause != e.what()) throw Error(context + ": " + cause);
    throw Wrap(context, e);
  }
}

std::shared_ptr<live::Stream> Client::Stream(const provider::Camera& camera, const provider::StreamOptions& options) {
  std::weak_ptr<Client> self = weak_from_this();
  return live::Stream::New(
      [self, camera, options](std::stop_token stop) -> std::shared_ptr<live::Producer> {
        auto client = self.lock();
        if (!client) throw Error(live::kErrNotLoggedIn);
        return client->Dial(camera, options, stop);
      },
      options.stream);
}

}  // namespace tavrel::provider::mihome
