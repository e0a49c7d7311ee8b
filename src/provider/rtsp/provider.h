// The provider of cameras the owner enters by hand that speak RTSP, or
// ONVIF with RTSP media (provider id "rtsp", camera ids "rtsp:" and 12 hex
// digits). It has no account; it keeps its cameras as sealed records in the
// store, dials each stream through our RTSP client (resolving an onvif://
// address to its profile's stream first), probes a camera being added and
// discovers cameras on the home network.
//
// Every network operation can be replaced through Options (tests). Safe
// from any thread; probes run one at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "provider/provider.h"
#include "provider/rtsp/cameras.h"
#include "provider/rtsp/discover.h"
#include "provider/rtsp/probe.h"

namespace tavrel::provider::rtsp {

struct Options {
  store::Store* store = nullptr;
  bool allow_public = false;  // true switches the home-network checks off
  std::vector<uint16_t> own_ports = {8443, 8444, 8555};  // the hub's listeners, never camera targets
  base::Clock* clock = nullptr;                          // default: base::SystemClock()
  std::function<bool(const std::string& ip, uint16_t port)> probe;
  // Opens a camera connection (after DESCRIBE) for a URL with credentials.
  std::function<std::shared_ptr<live::Producer>(const std::string& url, std::stop_token cancel)> dial;
  std::function<std::string(const std::string& onvif_url)> resolve;
  std::function<int(const std::string& onvif_url)> profiles;
  ProbeNet probe_net;
  DiscoverNet discover_net;
};

class Provider final : public provider::Manual, public provider::StreamProber {
 public:
  explicit Provider(Options options);

  provider::Account GetAccount() override { return {}; }
  void Answer(const provider::ChallengeKind&, const std::string&) override { throw Error(provider::kErrNoAccount); }
  std::pair<std::vector<provider::Camera>, bool> Cameras() override;
  provider::Info GetInfo() override;
  bool Ready() override { return true; }
  void Restore() override {}
  void SignIn(const provider::Credentials&) override { throw Error(provider::kErrNoAccount); }
  void SignOut() override { throw Error(provider::kErrNoAccount); }
  std::shared_ptr<live::Stream> Stream(const provider::Camera& camera, const provider::StreamOptions& options) override;
  void Validate(const provider::Credentials&) override { throw Error(provider::kErrNoAccount); }
  void Wake(const provider::Camera&) override {}

  provider::Camera Add(const provider::Connection& connection) override;
  provider::Connection GetConnection(const std::string& camera_id) override;
  void Remove(const std::string& camera_id) override;
  provider::Camera Update(const std::string& camera_id, const provider::Connection& connection,
                          const std::optional<std::string>& new_password) override;

  std::string StreamFingerprint(const provider::Camera& camera) override;
  std::vector<streamprobe::Level> StreamLevels(std::stop_token stop, const provider::Camera& camera) override;

  // Cameras on the home network, leaving out the hosts given (those already stored).
  std::vector<Found> Discover(std::stop_token stop, const std::vector<std::string>& leave_out);
  // How to reach a camera being added; see probe.h for the errors.
  ProbeResult ProbeCamera(std::stop_token stop, const std::string& brand, const std::string& host, int port,
                          const std::string& user, const std::string& password);

  // Opens the stream of a camera at a quality (the stream's dial).
  std::shared_ptr<live::Producer> DialCamera(const std::string& camera_id, const std::string& quality,
                                             std::stop_token cancel = {});

 private:
  Options opts_;
  TargetPolicy policy_;
  rtsp::Cameras cameras_;
  std::mutex probing_;  // one probe at a time
};

}  // namespace tavrel::provider::rtsp
