// A camera simulator for the TUTK transport: direct connect on its port,
// the lookup service on a second port, version 16 and 25 connect replies,
// login replies, acknowledgements of the hub's commands, and whatever
// session data a test sends (commands, control messages, frames as
// version-16 parts or version-25 chunks). It is written from the wire tables
// alone, apart from the hub's code (its own scramble and message builders),
// and records every datagram the hub sends, descrambled.
//
// Construct it on a thread inside the camera's network namespace
// (Netns::Call) so its sockets live there; it serves on its own thread until
// destroyed. Any thread may call the rest.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace tavrel::testkit {

class CamSimTutk {
 public:
  using Bytes = std::vector<uint8_t>;

  struct Options {
    std::string ip = "127.0.0.1";  // address of every socket
    uint16_t port = 32761;         // direct connect and the session
    uint16_t lookup_port = 10001;  // 0: no lookup service
    uint8_t version = 25;          // protocol version in the connect replies
    std::array<uint8_t, 4> sdk{3, 1, 10, 8};  // most significant first
    size_t direct_reply_size = 80;
    size_t lookup_reply_size = 48;
    size_t remote_reply_size = 52;
    // The address the lookup names ("" and 0: this camera's ip and port).
    std::string lookup_names_ip;
    uint16_t lookup_names_port = 0;
    // Acknowledge a command on its nth arrival (1: at once); 0: never.
    int ack_commands_at = 1;
    bool answer_login = true;
    // When set, only a login with this user name and password is answered.
    std::string login_user;
    std::string login_password;
    bool answer_connect = true;
    // When set, a socket on this address (same port) sends SendSpoofed.
    std::string spoof_ip;
    // Legacy camera behaviour. With a password, commands 0x100 carrying
    // "ICAM" run the challenge login: the request gets a challenge
    // encrypted with the password's first 16 bytes, a right answer a reply,
    // a wrong one nothing.
    std::string icam_password;
    // With a 32-byte key, played frames go out encrypted: as whole messages
    // (nonce, then ChaCha20), H.265 in gwagl01's blocks when set.
    Bytes media_key;
    bool h265_in_blocks = false;
  };

  // Frame header byte 0 of a played frame.
  struct MediaFrame {
    uint8_t codec;
    Bytes payload;
  };

  explicit CamSimTutk(Options options);
  ~CamSimTutk();
  CamSimTutk(const CamSimTutk&) = delete;
  CamSimTutk& operator=(const CamSimTutk&) = delete;

  // The scramble and XXTEA encryption as the wire tables give them.
  static Bytes Scramble(std::span<const uint8_t> plain);
  static Bytes Unscramble(std::span<const uint8_t> wire);
  static std::array<uint8_t, 16> XxteaEncrypt(std::span<const uint8_t> block, std::span<const uint8_t> key);

  // ChaCha20 (RFC 8439, counter 0, nonce 4 zero bytes + these 8) as the
  // cameras encrypt media: the 8-byte nonce, then the ciphertext.
  static Bytes EncryptMessage(std::span<const uint8_t> plain, std::span<const uint8_t> key,
                              std::array<uint8_t, 8> nonce);
  // gwagl01's partly encrypted H.265 frame: nonce, kind 1, region start and
  // length, then the data with the 16-byte blocks at region offsets 32, 192,
  // ... that end inside the region each encrypted on its own.
  static Bytes EncryptBlocks(std::span<const uint8_t> plain, std::span<const uint8_t> key,
                             std::array<uint8_t, 8> nonce, uint32_t start, uint32_t length);

  // Media made by ffmpeg from its test sources: H.264 or H.265 access units
  // in Annex B (parameter sets ahead of every keyframe, one each 10 frames),
  // A-law (0x01) or 16-bit PCM (0x8C) in 40 ms frames, AAC in ADTS frames
  // (0x88). Throws when ffmpeg fails.
  static std::vector<MediaFrame> FfmpegVideo(bool h265, int frames);
  static std::vector<MediaFrame> FfmpegAudio(uint8_t codec, int frames);

  // Sends the frames (as version-16 frames or version-25 chunks, encrypted
  // as the options say) from a thread of the simulator, `gap` apart,
  // starting over at the end when `loop`. A new Play replaces the last.
  void Play(std::vector<MediaFrame> frames, std::chrono::milliseconds gap, bool loop);
  void StopPlay();
  // Whether a right ICAM answer came in.
  bool icam_passed() const;

  // A session-data datagram on `channel` carrying `data` from byte 28 on,
  // with the session identifier the hub logged in with.
  Bytes SessionData(uint8_t channel, std::span<const uint8_t> data) const;
  // A version-16 frame: one whole datagram's data (1, 4), or parts (1, 3)
  // of at most `piece` bytes each, payload first then header.
  static Bytes WholeFrame16(std::span<const uint8_t> header, std::span<const uint8_t> payload);
  static std::vector<Bytes> Parts16(uint16_t frame, std::span<const uint8_t> header,
                                    std::span<const uint8_t> payload, size_t piece);
  // A version-25 frame as chunks numbered from `first`, payload then the
  // 32-byte header, at most `piece` bytes each (a 16-byte chunk header when
  // `long_header`).
  static std::vector<Bytes> Chunks25(uint16_t first, std::span<const uint8_t> header,
                                     std::span<const uint8_t> payload, size_t piece, bool long_header = false);
  // A command from the camera as session data of this camera's version.
  Bytes CommandData(uint32_t id, std::span<const uint8_t> body) const;

  // Scrambles and sends one datagram to the hub from the active port.
  void Send(const Bytes& plain);
  void SendSession(uint8_t channel, std::span<const uint8_t> data) { Send(SessionData(channel, data)); }
  // Sends bytes already scrambled, as they are (benchmarks prepare them).
  void SendRaw(const Bytes& wire);
  // From the spoofing address.
  void SendSpoofed(const Bytes& plain);
  // Speak from a second port from now on.
  void MoveToOtherPort();

  struct Received {
    Bytes bytes;  // descrambled
    uint16_t at_port;
  };
  std::vector<Received> Log() const;
  // Session messages the hub sent with this sub-kind (bytes 28-29).
  std::vector<Bytes> SessionMessages(uint8_t k0, uint8_t k1) const;
  struct HubCommand {
    uint32_t id;
    Bytes body;
    int arrivals;
  };
  // The hub's commands, one per command number, in order of first arrival.
  std::vector<HubCommand> Commands() const;
  // Frames (header, payload) the hub sent in version-16 frame messages.
  std::vector<std::pair<Bytes, Bytes>> HubFrames() const;
  bool logged_in() const;
  uint16_t active_port() const;

 private:
  void Serve();
  void SendFrame(const MediaFrame& frame);
  void OnIcam(std::span<const uint8_t> body);
  void OnDatagram(int fd, const uint8_t* p, size_t n, const sockaddr_in& from);
  void OnSession(const Bytes& m);
  Bytes ConnectReply(size_t size, std::array<uint8_t, 3> kind) const;
  void SendWire(int fd, const Bytes& wire);
  int active_fd() const;

  const Options options_;
  int udp_fd_ = -1;
  int lookup_fd_ = -1;
  int other_fd_ = -1;
  int spoof_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};

  mutable std::mutex mu_;
  int active_fd_ = -1;
  bool have_hub_ = false;
  sockaddr_in hub_{};
  std::array<uint8_t, 16> sid_{};
  bool logged_in_ = false;
  std::vector<Received> log_;
  std::vector<HubCommand> commands_;
  std::map<uint16_t, size_t> command_index_;  // command number -> commands_
  std::vector<std::pair<Bytes, Bytes>> frames_;
  bool icam_passed_ = false;
  std::thread thread_;

  // The player's own: frame and chunk numbers and its thread.
  uint16_t next_frame_ = 0;
  uint16_t next_chunk_ = 0;
  uint64_t next_nonce_ = 1;
  std::jthread player_;
};

}  // namespace tavrel::testkit
