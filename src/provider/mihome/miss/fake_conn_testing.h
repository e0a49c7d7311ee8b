// An in-memory MISS transport for tests: the test plays the camera through
// a shared state (commands and media records to the hub, everything the hub
// wrote), and a deadline on the test's clock ends it as real transports do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "provider/mihome/miss/camera_url.h"
#include "provider/mihome/miss/commands.h"
#include "provider/mihome/miss/conn.h"
#include "provider/mihome/miss/packet.h"
#include "xiaomi/crypto/crypto.h"

namespace tavrel::provider::mihome::miss::testing {

using Bytes = std::vector<uint8_t>;

struct FakeCamera {
  explicit FakeCamera(base::Clock& c) : clock(c) {
    url.host = "192.0.2.1";
    url.model = "chuangmi.camera.ipc019";
    url.vendor = "cs2";
    url.device_public = base::HexEncode(camera.public_key);
    url.client_public = base::HexEncode(hub.public_key);
    url.client_private = base::HexEncode(hub.private_key.bytes());
    url.sign = "sign";
    key = xiaomi::crypto::CalcSharedKey(url.client_public, base::HexEncode(camera.private_key.bytes()));
  }

  base::Clock& clock;
  xiaomi::crypto::KeyPair camera = xiaomi::crypto::GenerateKey();
  xiaomi::crypto::KeyPair hub = xiaomi::crypto::GenerateKey();
  CameraUrl url;
  xiaomi::crypto::SecretKey key;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Command> commands;      // to the hub
  std::deque<MediaRecord> media;     // to the hub
  bool short_record = false;         // the next ReadCommand fails as a short record does
  std::vector<Command> written;      // WriteCommand, decrypted when encrypted
  std::vector<Command> once;         // SendCommandOnce, decrypted
  std::vector<MediaRecord> packets;  // WritePacket
  int64_t deadline_ms = 0;
  bool closed = false;
  int closes = 0;
  bool fail_writes = false;

  Command Open(uint32_t id, std::span<const uint8_t> body) {
    if (id != kEncrypted || body.size() < 12) return {id, Bytes(body.begin(), body.end())};
    auto plain = xiaomi::crypto::DecodeNonce(body.subspan(8), body.first(8), key.bytes());
    const uint32_t miss = uint32_t(plain[0]) << 24 | plain[1] << 16 | plain[2] << 8 | plain[3];
    return {miss, Bytes(plain.begin() + 4, plain.end())};
  }
  void Reply(uint32_t miss_id, std::span<const uint8_t> body, uint32_t transport_id = kEncrypted) {
    Push(Command{transport_id, xiaomi::crypto::Encode(MissPlaintext(miss_id, body), key.bytes())});
  }
  void Push(Command c) {
    std::lock_guard lock(mu);
    commands.push_back(std::move(c));
    cv.notify_all();
  }
  void Media(uint32_t codec_id, uint32_t seq, uint32_t flags, int64_t ms, std::span<const uint8_t> plain) {
    const auto sealed = xiaomi::crypto::Encode(plain, key.bytes());
    auto h = MediaHeader(uint32_t(sealed.size()), codec_id, ms);
    for (int i = 0; i < 4; ++i) h[8 + i] = uint8_t(seq >> (8 * i)), h[12 + i] = uint8_t(flags >> (8 * i));
    MediaRecord r{Bytes(h.begin(), h.end()), h.size()};
    r.bytes.insert(r.bytes.end(), sealed.begin(), sealed.end());
    PushMedia(std::move(r));
  }
  void PushMedia(MediaRecord r) {
    std::lock_guard lock(mu);
    media.push_back(std::move(r));
    cv.notify_all();
  }
  std::vector<Command> Written() {
    std::lock_guard lock(mu);
    return written;
  }
};

class FakeConn : public Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeCamera> cam) : cam_(std::move(cam)) {}
  void WriteCommand(uint32_t id, std::span<const uint8_t> body) override {
    std::lock_guard lock(cam_->mu);
    if (cam_->closed) throw Error("fake: closed");
    if (cam_->fail_writes) throw Error("fake: write failed");
    cam_->written.push_back(cam_->Open(id, body));
  }
  void SendCommandOnce(uint32_t id, std::span<const uint8_t> body) override {
    std::lock_guard lock(cam_->mu);
    if (cam_->closed) throw Error("fake: closed");
    cam_->once.push_back(cam_->Open(id, body));
  }
  Command ReadCommand() override { return Next(cam_->commands, true); }
  void WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) override {
    std::lock_guard lock(cam_->mu);
    if (cam_->closed) throw Error("fake: closed");
    MediaRecord r{Bytes(header.begin(), header.end()), header.size()};
    r.bytes.insert(r.bytes.end(), payload.begin(), payload.end());
    cam_->packets.push_back(std::move(r));
  }
  MediaRecord ReadPacket() override { return Next(cam_->media, false); }
  void SetDeadline(int64_t unix_ms) override {
    std::lock_guard lock(cam_->mu);
    cam_->deadline_ms = unix_ms;
  }
  void Close() override {
    std::lock_guard lock(cam_->mu);
    cam_->closed = true;
    ++cam_->closes;
    cam_->cv.notify_all();
  }
  std::string RemoteAddr() const override { return "192.0.2.1:32108"; }
  std::string Protocol() const override { return "cs2+udp"; }
  std::string Version() const override { return "CS2"; }

 private:
  // Waits for the next item; the deadline (on the test's clock, looked at
  // every millisecond) or Close end the transport.
  template <typename T>
  T Next(std::deque<T>& queue, bool commands) {
    std::unique_lock lock(cam_->mu);
    for (;;) {
      if (commands && cam_->short_record) throw Error("fake: short command");
      if (!queue.empty()) {
        T item = std::move(queue.front());
        queue.pop_front();
        return item;
      }
      if (cam_->closed) throw Error("fake: closed");
      if (cam_->deadline_ms != 0 && cam_->clock.NowMs() >= cam_->deadline_ms) {
        cam_->closed = true;
        cam_->cv.notify_all();
        throw Error("fake: i/o timeout");
      }
      cam_->cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<FakeCamera> cam_;
};

}  // namespace tavrel::provider::mihome::miss::testing
