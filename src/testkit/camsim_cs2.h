// A camera simulator for the CS2 transport: the camera's side of the
// handshake on UDP, data, acknowledgements and pings over UDP or TCP, with
// scripted faults. It is written from the wire tables alone, apart from the
// hub's code, and records every byte the hub sends so tests can check them.
//
// Construct it on a thread inside the camera's network namespace
// (Netns::Call) so its sockets live there; it serves on its own thread until
// destroyed. Any thread may call the rest.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testkit {

class CamSimCs2 {
 public:
  using Bytes = std::vector<uint8_t>;

  // What the camera answers once the hub echoes its hello answer.
  enum class Ready {
    kUdp,     // 0x42: stay on UDP
    kTcp,     // 0x43: continue over TCP (the only answer: a TCP-only camera)
    kSilent,  // answers nothing, not even the hello
  };

  struct Options {
    std::string ip = "127.0.0.1";  // address of every socket
    uint16_t port = 32108;         // 0: a free port
    Ready ready = Ready::kUdp;
    // Answer the hello from a second UDP port and speak from it thereafter
    // (the TCP listener then sits on that port too).
    bool answer_from_other_port = false;
    // When set, a socket on this address (same port) sends SendSpoofed.
    std::string spoof_ip;
    // Acknowledge a command message on its nth arrival (1: at once); 0: never.
    int ack_commands_at = 1;
    // Acknowledge the hub's media messages.
    bool ack_media = true;
  };

  explicit CamSimCs2(Options options);
  ~CamSimCs2();
  CamSimCs2(const CamSimCs2&) = delete;
  CamSimCs2& operator=(const CamSimCs2&) = delete;

  uint16_t port() const { return port_; }
  // The port the camera speaks from after the hello (port() unless
  // answer_from_other_port).
  uint16_t active_port() const { return active_port_; }

  // Messages as the tables give them.
  static Bytes Message(uint8_t type, std::span<const uint8_t> body = {});
  static Bytes Data(uint8_t channel, uint16_t seq, std::span<const uint8_t> piece);
  // An acknowledgement listing `seqs` with `count` in its count field.
  static Bytes Ack(uint8_t channel, const std::vector<uint16_t>& seqs, uint16_t count);
  static Bytes Ack(uint8_t channel, uint16_t seq) { return Ack(channel, {seq}, 1); }
  // A record of a channel's byte stream: 32-bit length, then the bytes.
  static Bytes Record(std::span<const uint8_t> body);
  // The 8-byte TCP frame header for a message of `size` bytes.
  static std::array<uint8_t, 8> FrameHeader(size_t size);

  // Sends one message to the hub: a datagram from the active port, or for a
  // TCP camera framed over the hub's connection (waiting a while for it to
  // be accepted; throws at once when the hub closed it).
  void Send(const Bytes& message);
  // A datagram from the spoofing address.
  void SendSpoofed(const Bytes& message);
  // Raw bytes on the TCP stream, frame headers and all.
  void SendTcpRaw(const Bytes& bytes);
  // Data messages on channel 0 or 3 numbered first_seq, first_seq+1, ...,
  // with at most `window` of them unacknowledged by the hub (UDP). False
  // when the hub stopped acknowledging for `limit`.
  bool SendWindowed(uint8_t channel, uint16_t first_seq, const std::vector<Bytes>& pieces, size_t window = 32,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

  struct Received {
    Bytes bytes;  // one datagram, or one TCP message without its frame header
    uint16_t at_port;
    bool tcp;
  };
  // Everything the hub sent, in order of arrival.
  std::vector<Received> Log() const;
  // How many messages of this type the hub sent.
  size_t Count(uint8_t type) const;
  // How many times the hub acknowledged this data message.
  int AckCount(uint8_t channel, uint16_t seq) const;
  // Command records (id and body) the hub sent, one per sequence number.
  std::vector<std::pair<uint32_t, Bytes>> Commands() const;
  // Media records (whole, header first) the hub sent.
  std::vector<Bytes> MediaRecords() const;
  // Frame headers the hub put ahead of its TCP messages.
  std::vector<Bytes> TcpFrameHeaders() const;
  // Departures from the wire format seen on the hub's side ("" when none).
  std::string Problems() const;

 private:
  void Serve();
  void OnDatagram(int fd, uint16_t at_port, const uint8_t* p, size_t n, const sockaddr_storage& from);
  void OnHubMessage(const Bytes& m, uint16_t at_port, bool tcp);
  void ReadTcp();
  void SendDatagram(int fd, const Bytes& m);

  const Options options_;
  int udp_fd_ = -1;
  int other_fd_ = -1;
  int spoof_fd_ = -1;
  int listen_fd_ = -1;
  int tcp_fd_ = -1;
  // The hub closed its TCP connection and has not connected again.
  bool tcp_closed_ = false;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t active_port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool have_hub_ = false;
  sockaddr_storage hub_{};
  Bytes hello_answer_;
  std::vector<Received> log_;
  std::array<std::vector<int>, 4> acks_;            // per channel, by sequence number
  std::array<std::vector<int>, 4> data_arrivals_;   // per channel, by sequence number
  std::vector<std::pair<uint32_t, Bytes>> commands_;
  std::vector<Bytes> media_;
  std::vector<Bytes> frame_headers_;
  Bytes tcp_in_;
  std::string problems_;
  std::mutex tcp_write_mu_;
  std::thread thread_;
};

}  // namespace tavrel::testkit
