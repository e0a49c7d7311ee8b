// A logged-in MISS session with one camera over CS2 or TUTK: encrypted
// commands, the media start, decrypted media packets, encrypted speaker
// audio, and request-and-reply exchanges that several callers may run (one
// at a time) while media flows.
//
// Threads: ReadPacket is for one reader (the producer's task). Exchange,
// ProbeSpeaker and MotorStep run one at a time (a second caller waits).
// WriteCommand, StartMedia, WriteAudio and Close may come from any thread;
// the transport serialises them. The first Exchange starts the reply task,
// the only reader of commands from then on; Close joins it.
//
// Time: the login limit, exchange time-outs and receive stamps read the
// clock given to New.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "provider/mihome/miss/camera_url.h"
#include "provider/mihome/miss/commands.h"
#include "provider/mihome/miss/conn.h"
#include "provider/mihome/miss/packet.h"
#include "tutk/miss_login.h"
#include "xiaomi/crypto/crypto.h"

namespace tavrel::provider::mihome::miss {

class Speaker;

struct ClientOptions {
  base::Clock* clock = &base::SystemClock();
  // The login password of MISS cameras over TUTK (a hub setting; empty
  // refuses TUTK cameras).
  std::string tutk_password{tutk::kMissPassword};
  // Fires when the caller gives the dial up: the transport is closed and
  // New throws kErrDialStopped.
  std::stop_token stop;
};

// How long the login waits for the camera's answer.
inline constexpr std::chrono::milliseconds kLoginTimeout{10'000};

struct ExchangeResult {
  std::optional<Reply> reply;  // the expected reply; none after a time-out
  std::vector<Reply> others;   // other replies seen meanwhile, in order
  std::exception_ptr error;    // a send error, kErrSessionClosed or kErrStopped
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Parses the URL, computes the shared key (errors here send nothing),
  // dials the camera's transport and logs in. Throws the URL or key error,
  // the transport's dial error, kErrAuth (transport closed; a camera silent
  // for kLoginTimeout included) or kErrDialStopped.
  static std::shared_ptr<Client> New(const std::string& url, const ClientOptions& options = {});
  // Logs in over a transport already open (tests and New); the transport is
  // closed when the login fails.
  static std::shared_ptr<Client> Login(std::unique_ptr<Conn> conn, const CameraUrl& url, base::Clock& clock,
                                       std::stop_token stop = {});
  ~Client();  // Close
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& model() const { return model_; }
  // "<transport version> (<model>)", the producer's user agent.
  std::string Version() const;
  std::string Protocol() const { return conn_->Protocol(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }
  // The speaker packet codec of the model (kCodecPcm16, kCodecOpus or 0).
  uint32_t SpeakerCodec() const;

  // Encrypts and sends one MISS command; throws the transport's error.
  void WriteCommand(uint32_t id, std::span<const uint8_t> body = {});
  // The same, sent once without waiting for the transport's acknowledgement.
  void SendCommandOnce(uint32_t id, std::span<const uint8_t> body = {});
  // Asks for media: two raw commands for the raw-start models (both sent,
  // their errors together), else the JSON start. Throws the send error.
  void StartMedia(std::string_view channel, std::string_view subtype, std::string_view audio);
  // The next decrypted packet. Throws "miss: read media: <transport error>"
  // or kErrHeaderTooSmall; reads on past a payload shorter than its nonce.
  Packet ReadPacket();
  // Encrypts and sends one speaker packet; throws the transport's error.
  void WriteAudio(uint32_t codec_id, std::span<const uint8_t> data);

  // Sends a MISS command and waits for the reply with `expect`: returns it,
  // or none when `timeout` passes first; never throws (see ExchangeResult).
  ExchangeResult Exchange(std::stop_token stop, uint32_t id, std::span<const uint8_t> body, uint32_t expect,
                          std::chrono::milliseconds timeout);
  // Opens the speaker and, when the camera answered, closes it again.
  ExchangeResult ProbeSpeaker(std::stop_token stop, std::chrono::milliseconds timeout);
  // One motor step, operation 1 to 4 (else throws "miss: motor operation %d").
  ExchangeResult MotorStep(std::stop_token stop, int operation, std::chrono::milliseconds timeout);
  // Opens the speaker for "pcma" or "opus" audio (see speaker.h).
  std::pair<std::unique_ptr<Speaker>, std::optional<Reply>> OpenSpeaker(std::stop_token stop, const std::string& codec,
                                                                        const std::string& talk_codec,
                                                                        std::chrono::milliseconds timeout);

  void SetDeadline(int64_t unix_ms) { conn_->SetDeadline(unix_ms); }
  base::Clock& clock() const { return clock_; }
  // Closes the transport and joins the reply task. Repeatable.
  void Close();

 private:
  struct Subscriber;

  Client(std::unique_ptr<Conn> conn, xiaomi::crypto::SecretKey key, std::string model, base::Clock& clock);
  void DoLogin(const CameraUrl& url, std::stop_token stop);
  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& sub);
  void ReadReplies(std::stop_token stop);

  const std::unique_ptr<Conn> conn_;
  const xiaomi::crypto::SecretKey key_;
  const std::string model_;
  base::Clock& clock_;

  std::mutex mu_;  // guards subs_, done_, closed_ and the start of replies_
  std::vector<std::shared_ptr<Subscriber>> subs_;
  bool done_ = false;    // the reply task has ended (or can no longer start)
  bool closed_ = false;  // Close has begun: replies_ no longer changes
  std::jthread replies_;
  std::mutex exchange_;  // one Exchange at a time
  std::once_flag close_;
};

}  // namespace tavrel::provider::mihome::miss
