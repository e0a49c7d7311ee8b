// The camera-provider contract: the records providers report and the
// interfaces through which the worker and the console deal with any
// provider. Optional abilities are separate interfaces, found with
// dynamic_cast on the provider.
//
// Threading: a provider is shared by the whole hub; every operation may be
// called from any thread at any time, also while another runs (providers
// lock what they keep). Operations that talk to a camera or a cloud block
// the calling thread; those taking a stop_token give up when it is stopped.
// Ownership: the worker owns its providers and ends them after every stream
// they made (the streams' dials call back into the provider).
//
// Errors are tavrel::Error: the sentinels of provider/errors.h, a Challenge
// or an Invalid as named per method; any other Error is a failure to reach
// the camera or the account service, whose text (secrets and addresses
// aside) may be shown.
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
  // What the stream itself is built with (status observer, gate, warm
  // hold); the provider hands it to live::Stream::New unchanged.
  live::StreamOptions stream = {};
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

// Every provider. One without accounts answers kErrNoAccount to Answer,
// SignIn, SignOut and Validate, an empty Account, and Ready true.
class Provider {
 public:
  virtual ~Provider() = default;
  // The account state; never throws. An empty record without accounts.
  virtual Account GetAccount() = 0;
  // Answers the pending sign-in challenge of that kind (captcha text or
  // code) and completes the sign-in. Throws kErrNoPendingChallenge when none
  // of that kind waits, kErrCodeNotAccepted when refused, another Challenge
  // when the account asks for more.
  virtual void Answer(const ChallengeKind& kind, const std::string& answer) = 0;
  // The cameras, and false when some source did not answer (the list may
  // then miss cameras; it is still what could be learnt). Throws only when
  // nothing could be listed at all.
  virtual std::pair<std::vector<Camera>, bool> Cameras() = 0;
  // The fixed description; never throws.
  virtual Info GetInfo() = 0;
  // Whether cameras can be listed and streamed now (signed in, or no account
  // needed); never throws, never blocks on the network.
  virtual bool Ready() = 0;
  // Restores a saved sign-in at start-up; nothing saved is no error. Throws
  // when the saved sign-in cannot be read or is no longer accepted.
  virtual void Restore() = 0;
  // Signs in and saves the sign-in. Throws a Challenge when the account asks
  // for more (answer it with Answer), Invalid for credentials of the wrong
  // form, kErrAccountOrPassword when refused.
  virtual void SignIn(const Credentials& credentials) = 0;
  // Signs out and forgets the saved sign-in; signed out already is no error.
  virtual void SignOut() = 0;
  // A new stream, built with options.stream, whose dial opens a fresh
  // connection to this camera with these options each time it is called; nothing is dialled yet, and
  // nothing is thrown here (the dial throws: an unknown or removed camera,
  // kErrNotLoggedIn, the camera's own failure). The caller owns the stream
  // and closes it before the provider ends.
  virtual std::shared_ptr<live::Stream> Stream(const Camera& camera, const StreamOptions& options) = 0;
  // Checks credentials without keeping or using them; Invalid says what is
  // wrong.
  virtual void Validate(const Credentials& credentials) = 0;
  // Wakes a sleeping camera; returns once asked (not once awake). Throws
  // kErrNotSupported when the camera or provider cannot.
  virtual void Wake(const Camera& camera) = 0;
};

// A provider whose cameras are entered by hand. Camera ids are the
// provider's own (Camera::did); an unknown one throws store::kErrNotFound.
class Manual : public virtual Provider {
 public:
  // Stores a new camera and returns it. Throws Invalid for a record the
  // provider refuses (a bad URL, a target off the home network, ...).
  virtual Camera Add(const Connection& connection) = 0;
  // The stored record, the password left out (has_password says whether one
  // is stored).
  virtual Connection GetConnection(const std::string& camera_id) = 0;
  // Forgets the camera; streams made for it fail at their next dial.
  virtual void Remove(const std::string& camera_id) = 0;
  // Replaces the stored record and returns the camera; no new password keeps
  // the stored one. Throws as Add does. Streams use it from their next dial.
  virtual Camera Update(const std::string& camera_id, const Connection& connection,
                        const std::optional<std::string>& new_password) = 0;
};

// What a camera can do, as far as known without asking it; never blocks on
// the network.
class Capable {
 public:
  virtual ~Capable() = default;
  virtual Capabilities GetCapabilities(const Camera& camera) = 0;
};

// The producer passed below is the camera stream's current one (null when
// the stream is not connected), so that commands travel over the connection
// already open. Each call blocks until done or `stop`.

// Asks the camera what it can do, step by step. A failed step is a step
// with ok false in the report, not an error; throws only when the probe
// cannot start (kErrNoControl: the connection carries no commands).
class Prober {
 public:
  virtual ~Prober() = default;
  virtual ProbeReport Probe(std::stop_token stop, const Camera& camera, std::shared_ptr<live::Producer> producer,
                            const ProbeOptions& options) = 0;
};

// One motor step in a direction ValidDirection accepts. A camera that does
// not answer gives answered false, not an error; throws kErrNoControl or
// kErrNotSupported (no motor), Invalid for another direction.
class Mover {
 public:
  virtual ~Mover() = default;
  virtual StepResult Step(std::stop_token stop, const Camera& camera, std::shared_ptr<live::Producer> producer,
                          const std::string& direction) = 0;
};

// The camera's speaker, open: one writer at a time; Close from any thread
// ends a Write in progress. Write throws when the connection is gone.
class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual void Close() = 0;
  virtual std::string Codec() = 0;  // the codec name Write takes
  virtual void Flush() = 0;         // drops what is buffered, never throws
  virtual void Write(std::span<const uint8_t> encoded) = 0;
};

class Talker {
 public:
  virtual ~Talker() = default;
  // Opens the speaker for audio in `codec`. Throws kErrSpeakerBusy when open
  // already, kErrNoControl when the connection carries no commands,
  // kErrNotSupported when the camera has no speaker or takes no such codec.
  virtual std::unique_ptr<Speaker> OpenSpeaker(std::stop_token stop, const Camera& camera,
                                               std::shared_ptr<live::Producer> producer, const std::string& codec) = 0;
};

// A saved account session that the user can carry from one program to
// another (Mi Home's user id and pass token): the console signs in, then
// hands the session to a running worker. The pass token is a secret: it
// is never logged or shown.
struct Session {
  std::string user_id;
  std::string pass_token;
};

// The provider alone saves the session, sealed where it keeps it: callers
// never write a pass token themselves.
class SessionKeeper {
 public:
  virtual ~SessionKeeper() = default;
  // The current session; both fields empty while signed out. Never throws.
  virtual Session CurrentSession() = 0;
  // The saved session, read without signing in. Throws tavrel::Error when
  // none is saved or it cannot be read (damaged, sealed elsewhere); the
  // error never quotes the token.
  virtual Session SavedSession() = 0;
  // Checks the session with the account service, saves it and signs in
  // with it. Throws kErrAccountOrPassword when the service refuses it; any
  // other Error when it cannot be checked or saved (the sign-in state is
  // unchanged then).
  virtual void ImportSession(const Session& session) = 0;
};

class StreamProber {
 public:
  virtual ~StreamProber() = default;
  // Text identifying the camera's stream setup; stored probe results belong
  // to one fingerprint. Never blocks on the network.
  virtual std::string StreamFingerprint(const Camera& camera) = 0;
  // The levels to probe (each with its own stream); throws when the camera
  // is unknown or its levels cannot be learnt before `stop`.
  virtual std::vector<streamprobe::Level> StreamLevels(std::stop_token stop, const Camera& camera) = 0;
};

}  // namespace tavrel::provider
