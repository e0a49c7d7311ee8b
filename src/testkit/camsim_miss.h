// The MISS layer of the camera simulators: a camera that logs the hub in,
// decrypts its commands and answers them, sends encrypted media records, and
// records every command and speaker packet the hub sends. It is written from
// the MISS wire tables alone, apart from the hub's code: its own key pair
// (tests give public_key_hex() to the hub as device_public), libsodium's
// box key and its original ChaCha20 (64-bit nonce, which equals the 96-bit
// form with four leading zero bytes for the counters used).
//
// It rides on a CS2 or TUTK simulator that the test made (and keeps alive
// longer than this object), polling it for the hub's commands on a thread
// of its own. Any thread may call the rest.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testkit/camsim_cs2.h"
#include "testkit/camsim_tutk.h"

namespace tavrel::testkit {

class CamSimMiss {
 public:
  using Bytes = std::vector<uint8_t>;

  enum class Answer { kAccept, kRefuse, kSilent };

  struct Options {
    Answer login = Answer::kAccept;    // {"result":"success"}, {"result":"fail"} or nothing
    uint32_t login_reply_id = 256;     // any id: the body decides
    Answer speaker = Answer::kAccept;  // 263 with "0", with "-1", or nothing
    bool motor_position = true;        // 275 with angle and elevation, else {"ret":0}
    double angle = 12.5, elevation = -3;
    // Encrypted replies go out under 0x01100000 (4097 in the other byte order).
    bool swapped_reply_id = false;
    // Sent before each answer to 262 or 274, in order: (MISS id, body).
    std::vector<std::pair<uint32_t, std::string>> others_first = {};
  };

  CamSimMiss(CamSimCs2& cs2, Options options);
  CamSimMiss(CamSimTutk& tutk, Options options);
  ~CamSimMiss();
  CamSimMiss(const CamSimMiss&) = delete;
  CamSimMiss& operator=(const CamSimMiss&) = delete;

  std::string public_key_hex() const;

  struct Command {
    uint32_t id;  // the MISS id (256 for the login, in the clear)
    Bytes body;
  };
  // The hub's commands, decrypted, in order.
  std::vector<Command> Commands() const;
  // Whether the hub asked for media (258 or the raw start).
  bool media_started() const;
  struct SpeakerPacket {
    uint32_t length_field, codec_id;
    int64_t timestamp;
    Bytes audio;  // decrypted
  };
  // The media records the hub sent, decrypted, in order.
  std::vector<SpeakerPacket> SpeakerPackets() const;

  // One media record: the 32-byte header and the encrypted payload.
  void SendMedia(uint32_t codec_id, uint32_t sequence, uint32_t flags, int64_t unix_ms,
                 std::span<const uint8_t> plaintext);
  // An encrypted command (4097, or 0x01100000 when swapped) with a MISS id.
  void SendReply(uint32_t miss_id, std::span<const uint8_t> body);
  // A command record as it is: any id, any body, also short ones.
  void SendRecord(std::span<const uint8_t> record);

  // Media made by real encoders, for tests to send.
  // Access units in Annex B form of a 320x240 test picture from ffmpeg
  // (libx264 or libx265, no B-frames, a keyframe every `gop` frames).
  static std::vector<Bytes> EncodeVideo(bool h265, int frames, int gop = 25);
  // 20 ms Opus packets of a 48 kHz stereo tone from libopus's encoder.
  static std::vector<Bytes> EncodeOpus(int packets);
  // How many pictures ffmpeg decodes from an Annex B stream; -1 when ffmpeg
  // reports an error.
  static int DecodedFrames(bool h265, const Bytes& annexb);

 private:
  void Poll(std::stop_token stop);
  void OnCommand(uint32_t id, const Bytes& body);
  void SendCommandRecord(uint32_t id, std::span<const uint8_t> body);
  Bytes Encrypt(std::span<const uint8_t> plain) const;
  Bytes Decrypt(std::span<const uint8_t> sealed) const;

  CamSimCs2* cs2_ = nullptr;
  CamSimTutk* tutk_ = nullptr;
  const Options options_;
  std::array<uint8_t, 32> public_{}, private_{};

  mutable std::mutex mu_;  // guards everything below
  std::array<uint8_t, 32> shared_{};
  bool have_key_ = false;
  std::vector<Command> commands_;
  bool media_started_ = false;
  uint16_t seq_[4] = {0, 0, 0, 0};  // CS2 data sequence per channel
  uint16_t frame_ = 0;              // TUTK frame or chunk counter

  std::mutex send_mu_;  // one record on the wire at a time
  std::jthread poller_;
};

}  // namespace tavrel::testkit
