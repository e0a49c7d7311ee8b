// The Mi Home cloud client: one account session (sign-in with its
// challenges, silent re-login with the saved pass token, one retry after a
// refused call) and the calls the hub makes with it: the camera list, the
// camera keys and stream dial, wake-up and property reads.
//
// Threading: any thread. One mutex guards the session state; sign-in steps
// and the re-login hold it across their exchanges (each bounded by the
// client's time-out), so they run one at a time. Cloud calls read the
// session under it and run outside it, several at once. Callbacks run with
// no lock held.
//
// Streams made by Stream keep only a weak reference to the client: once
// the client is gone (signed out), their dials fail with kErrNotLoggedIn.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "provider/mihome/api.h"
#include "provider/mihome/session.h"
#include "provider/provider.h"
#include "tutk/miss_login.h"
#include "xiaomi/cloud.h"
#include "xiaomi/dial.h"

namespace tavrel::provider::mihome {

// The Mi Home cloud regions, in listing order.
inline const std::vector<std::string> kRegions = {"cn", "de", "i2", "ru", "sg", "us"};

// Models that predate MISS: keys from "/device/devicepass", legacy dial.
bool IsLegacyModel(std::string_view model);

// Opens a camera URL with the options the client chose (its stop and its
// TUTK login); xiaomi::Dial by default.
// The Mi Home cloud API's default endpoint.
inline constexpr char kApiBase[] = "https://api.io.mi.com/app";

using DialUrlFn =
    std::function<std::shared_ptr<live::Producer>(const std::string& url, const xiaomi::DialOptions& options)>;

struct ClientOptions {
  // The account service and the HTTP settings of every exchange.
  xiaomi::AccountOptions account;
  // The default Mi Home API endpoint (ends in "/app"; empty: kApiBase);
  // regions de, i2, ru, sg and us use its host with "<region>." in front.
  std::string api_base = kApiBase;
  // Per-region endpoints that replace the rule above (tests, proxies).
  std::map<std::string, std::string> region_bases;
  // Opens a camera URL; empty: xiaomi::Dial.
  DialUrlFn dial;
  // The login password of MISS cameras over TUTK (the cameras' own unless
  // replaced); empty refuses them.
  std::string tutk_password{tutk::kMissPassword};
  // Called after a re-login changed the session (a rotated pass token), so
  // the new token is saved; no lock is held.
  std::function<void(const Session&)> on_session_changed;
};

// What the provider sees of a session; Client implements it.
class Backend {
 public:
  virtual ~Backend() = default;
  // The cameras of one region. Throws the region's failure.
  virtual std::vector<provider::Camera> Cameras(const std::string& region) = 0;
  virtual bool LoggedIn() = 0;
  // Throws provider::Challenge for the user's answer, other errors as the
  // account service's step failed.
  virtual void Login(const std::string& user, const std::string& password) = 0;
  virtual Session GetSession() = 0;
  virtual std::shared_ptr<live::Stream> Stream(const provider::Camera& camera,
                                               const provider::StreamOptions& options) = 0;
  // Throw kErrNoPendingChallenge unless a challenge of that kind waits.
  virtual void SubmitCaptcha(const std::string& text) = 0;
  virtual void SubmitCode(const std::string& code) = 0;
  virtual void Wake(const provider::Camera& camera) = 0;
};

// Reads MIoT properties of a device.
class PropReader {
 public:
  virtual ~PropReader() = default;
  struct PropId {
    int64_t siid = 0, piid = 0;
  };
  virtual std::vector<PropValue> Props(const std::string& region, const std::string& did,
                                       const std::vector<PropId>& ids) = 0;
};

class Client final : public Backend, public PropReader, public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions options);
  // A client signed in again at once with the saved session; throws
  // "mihome: session rejected, login again: <cause>" when refused.
  static std::shared_ptr<Client> Restore(const Session& session, ClientOptions options);

  std::vector<provider::Camera> Cameras(const std::string& region) override;
  bool LoggedIn() override;
  void Login(const std::string& user, const std::string& password) override;
  Session GetSession() override;
  std::shared_ptr<live::Stream> Stream(const provider::Camera& camera, const provider::StreamOptions& options) override;
  void SubmitCaptcha(const std::string& text) override;
  void SubmitCode(const std::string& code) override;
  void Wake(const provider::Camera& camera) override;
  std::vector<PropValue> Props(const std::string& region, const std::string& did,
                               const std::vector<PropId>& ids) override;

  // Opens the camera: wake-up, fresh keys from the cloud, then the camera
  // protocol. Throws "mihome: ..." errors. Logs the outcome once at info
  // ("Mi Home camera connected" or "... not connected" with its reason),
  // with the camera's id and never a key.
  std::shared_ptr<live::Producer> Dial(const provider::Camera& camera, const provider::StreamOptions& options,
                                       std::stop_token stop);
  // The camera URL of a dial with these keys (exposed for tests).
  std::string CameraUrl(const provider::Camera& camera, const provider::StreamOptions& options, std::stop_token stop);

  // One signed call in a region, with one re-login and one retry after a
  // refused session. Throws kErrNotLoggedIn when signed out.
  std::string Request(const std::string& region, const std::string& path, const std::string& data,
                      std::stop_token stop = {});
  std::string ApiBase(const std::string& region) const;

 private:
  explicit Client(ClientOptions options);
  // Dial without its log record.
  std::shared_ptr<live::Producer> Open(const provider::Camera& camera, const provider::StreamOptions& options,
                                       std::stop_token stop);
  void LoginStepLocked(const std::function<void(xiaomi::Cloud&)>& step);
  void Refresh();
  std::map<std::string, std::string> MissKeys(const provider::Camera& camera, std::stop_token stop);
  std::map<std::string, std::string> LegacyKeys(const provider::Camera& camera, std::stop_token stop);

  const ClientOptions options_;
  std::mutex mu_;  // guards the four members below
  std::shared_ptr<const xiaomi::Cloud> cloud_;
  Session session_;
  std::unique_ptr<xiaomi::Cloud> pending_;
  std::string challenge_;
};

}  // namespace tavrel::provider::mihome
