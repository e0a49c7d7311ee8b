// A legacy Xiaomi camera over TUTK: logged in by model (a cloud password, the
// signed key-exchange identity, or the ICAM challenge), its media started
// with the model's commands, its frames decrypted where the cloud handed out
// keys.
//
// Threads: one thread reads frames (ReadPacket); commands (StartMedia,
// StopMedia, WriteCommandJSON) may come from any thread, one in flight at a
// time (the connection's command lock). Close from any thread, repeatable;
// it ends a blocked read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "tutk/conn.h"
#include "xiaomi/crypto/crypto.h"
#include "xiaomi/legacy/camera_url.h"

namespace tavrel::xiaomi::legacy {

class Client {
 public:
  // NewClient: chooses the login, dials the camera
  // and, for ICAM models, answers the challenge. Throws kErrUnsupportedModel, kErrIcamLogin, the key decoder's "crypto: ..."
  // error, or the TUTK connection's error (the connection is then closed).
  static std::unique_ptr<Client> New(const CameraUrl& url, base::Clock& clock = base::SystemClock());
  ~Client();  // Close

  // "<TUTK version> (<model>)".
  std::string Version() const;
  const std::string& model() const { return model_; }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }
  base::Clock& clock() const { return clock_; }

  // The next frame, its payload decrypted when the camera was signed. Frames
  // too short for their encryption are dropped. Throws the connection's
  // error (its end, the deadline) or kErrUnsupportedEncryption.
  tutk::Frame ReadPacket();
  // The text as the body of one acknowledged command.
  void WriteCommandJSON(uint32_t id, std::string_view text);
  // The model's start commands, each sent even when an earlier one failed;
  // the failures joined one a line. Throws kErrUnsupportedModel.
  void StartMedia(std::string_view quality);
  // The stop commands, the same way.
  void StopMedia();
  // Frame reads fail with the TUTK time-out once the clock passes this time.
  void SetDeadline(int64_t unix_ms) { conn_->SetDeadline(unix_ms); }
  void Close() { conn_->Close(); }

 private:
  Client(std::unique_ptr<tutk::Conn> conn, std::optional<crypto::SecretKey> key, std::string model,
         base::Clock& clock);
  void SendAll(const std::vector<tutk::Command>& commands);

  std::unique_ptr<tutk::Conn> conn_;
  const std::optional<crypto::SecretKey> key_;
  const std::string model_;
  base::Clock& clock_;
};

}  // namespace tavrel::xiaomi::legacy
