// The camera-provider contract: the records providers report and the
// interfaces through which the worker and the console deal with any
// provider. Optional abilities are separate interfaces, found with
// dynamic_cast on the provider.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "live/connection.h"
#include "live/stream.h"
#include "provider/errors.h"
#include "provider/thumb.h"
#include "streamprobe/probe.h"

namespace tavrel::provider {

struct Camera {
  std::string did, name, model, mac, ip;
  bool online = false;
  std::string region, firmware;
};

struct StreamOptions {
  std::string quality;  // the provider's name of the level to open
  int channel = 0;
  bool no_audio = false;
};

struct Info {
  std::string id;    // the provider part of camera ids: "mihome", "rtsp"
  std::string name;
  std::string kind;  // "account" or "manual"
  std::vector<std::string> capabilities;
};

struct Account {
  bool signed_in = false;
  std::string user_id;
  json::Json details = json::Json::object();
};

// Keys in use: "username", "password", "region".
using Credentials = std::map<std::string, std::string>;

struct Connection {
  std::string name, model, brand, url, sd_url, username, password;
  bool has_password = false;
};

struct Talk {
  std::string mode;
  std::vector<std::string> codecs;
};

struct Ptz {
  bool pan = false, tilt = false, zoom = false;
  int presets = 0;
  bool home = false, continuous = false;
};

struct StreamCaps {
  std::vector<streamprobe::Result> levels;
  std::string hd, sd, source;
  int64_t probed_at = 0;
};

struct Capabilities {
  std::optional<Talk> talk;
  bool audio = false;
  std::optional<Ptz> ptz;
  std::optional<StreamCaps> stream;
  std::string source;
};

struct Position {
  double pan = 0, tilt = 0;
  bool known = false;
};

struct StepResult {
  Position position;
  bool answered = false;
  int code = 0;
};

struct ProbeOptions {
  bool ptz = false;
  // Decodes the first keyframe received after a time into a grey thumbnail.
  std::function<Thumb(std::stop_token, int64_t after_ms)> picture;
};

struct ProbeStep {
  std::string name;
  bool ok = false;
  std::string detail;
  json::Json data = json::Json::object();
  int64_t took_ms = 0;
};

struct ProbeReport {
  Capabilities capabilities;
  bool talk_verified = false, ptz_verified = false;
  std::vector<ProbeStep> steps;
};

json::Json ToJson(const Camera& c);
json::Json ToJson(const Capabilities& c);
json::Json ToJson(const ProbeReport& r);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Account GetAccount() = 0;
  // Throws kErrNoPendingChallenge when no challenge of that kind waits.
  virtual void Answer(const ChallengeKind& kind, const std::string& answer) = 0;
  // The cameras, and false when some source did not answer (the list may miss some).
  virtual std::pair<std::vector<Camera>, bool> Cameras() = 0;
  virtual Info GetInfo() = 0;
  virtual bool Ready() = 0;
  virtual void Restore() = 0;
  // May throw a Challenge, Invalid or kErrAccountOrPassword.
  virtual void SignIn(const Credentials& credentials) = 0;
  virtual void SignOut() = 0;
  // A new stream whose dial opens a fresh connection to this camera; nothing
  // is dialled yet.
  virtual std::shared_ptr<live::Stream> Stream(const Camera& camera, const StreamOptions& options) = 0;
  virtual void Validate(const Credentials& credentials) = 0;
  // kErrNotSupported when the camera or provider cannot.
  virtual void Wake(const Camera& camera) = 0;
};

// A provider whose cameras are entered by hand.
class Manual : public virtual Provider {
 public:
  virtual Camera Add(const Connection& connection) = 0;
  virtual Connection GetConnection(const std::string& camera_id) = 0;
  virtual void Remove(const std::string& camera_id) = 0;
  // No new password keeps the stored one.
  virtual Camera Update(const std::string& camera_id, const Connection& connection,
                        const std::optional<std::string>& new_password) = 0;
};

class Capable {
 public:
  virtual ~Capable() = default;
  virtual Capabilities GetCapabilities(const Camera& camera) = 0;
};

// The producer passed below is the camera stream's current one, so that
// commands travel over the connection already open.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual ProbeReport Probe(std::stop_token stop, const Camera& camera, std::shared_ptr<live::Producer> producer,
                            const ProbeOptions& options) = 0;
};

class Mover {
 public:
  virtual ~Mover() = default;
  virtual StepResult Step(std::stop_token stop, const Camera& camera, std::shared_ptr<live::Producer> producer,
                          const std::string& direction) = 0;
};

class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual void Close() = 0;
  virtual std::string Codec() = 0;
  virtual void Flush() = 0;
  virtual void Write(std::span<const uint8_t> encoded) = 0;
};

class Talker {
 public:
  virtual ~Talker() = default;
  // kErrSpeakerBusy when open already; kErrNoControl when the connection
  // carries no commands.
  virtual std::unique_ptr<Speaker> OpenSpeaker(std::stop_token stop, const Camera& camera,
                                               std::shared_ptr<live::Producer> producer, const std::string& codec) = 0;
};

class StreamProber {
 public:
  virtual ~StreamProber() = default;
  // Text identifying the camera's stream setup; stored probe results belong
  // to one fingerprint.
  virtual std::string StreamFingerprint(const Camera& camera) = 0;
  virtual std::vector<streamprobe::Level> StreamLevels(std::stop_token stop, const Camera& camera) = 0;
};

}  // namespace tavrel::provider
