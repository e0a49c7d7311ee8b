// A CS2 connection to one camera on the home network, over UDP or, when the
// camera asks for it, TCP. It carries two logical channels for the MISS
// client: commands (channel 0) and media (channel 3). Over UDP it puts the
// camera's data back in order and acknowledges it, resends each command
// until the camera acknowledges it, and answers the camera's pings.
//
// Threads: Dial starts one receive task per connection, the socket's only
// reader; it never blocks on a slow reader (full queues lose their oldest
// record) and is joined by Close. Commands from any thread are sent one at a
// time; media writes from any thread never interleave. One thread reads
// commands and one reads media. Close may come from any thread, more than
// once, also while a command waits or a reader is blocked.
//
// All timers (the 1 s resends, the 5 s handshake, the 3 s TCP dial, the TCP
// pings and SetDeadline) read the base::Clock given to Dial.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/mihome/miss/cs2/receiver.h"

namespace tavrel::provider::mihome::miss::cs2 {

class Link;

struct Command {
  uint32_t id = 0;
  std::vector<uint8_t> body;
};

// A media record: the first 32 bytes are the header, the rest the payload.
// A record shorter than 32 bytes is all header (the layer above refuses it).
struct MediaRecord {
  std::vector<uint8_t> bytes;
  std::span<const uint8_t> header() const;
  std::span<const uint8_t> payload() const;
};

class Conn : private Receiver::Listener {
 public:
  ~Conn() override;  // Close
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next command record. Throws kErrShortCommand for a record shorter
  // than 4 bytes (the next call reads on); once the connection has ended and
  // the queue is empty, the terminal error (kErrTimeout, kErrClosed,
  // kErrRecordTooLarge, kErrFrameTooLong or a socket error "cs2: ...").
  Command ReadCommand();
  // Sends one command record and returns once the camera acknowledged it
  // (UDP: up to 5 sends 1 s apart, else kErrNotAcknowledged "cs2: can't send
  // command <id>") or it was written (TCP). Throws the terminal error when
  // the connection ends meanwhile, or a write error.
  void WriteCommand(uint32_t id, std::span<const uint8_t> body);
  // Sends one command record once and returns without waiting for its
  // acknowledgement: a parting command right before Close, which a dead
  // camera must not hold up. Left out when another command is waiting for
  // its acknowledgement. Throws the terminal error or a write error.
  void SendCommandOnce(uint32_t id, std::span<const uint8_t> body);
  // The next media record; at the end, the terminal error as ReadCommand.
  MediaRecord ReadPacket();
  // Sends one media record once (never resent). Throws a write error.
  void WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload);

  // Bounds the connection's reads and writes: once the clock passes this
  // Unix-ms time the receive task ends the connection with kErrTimeout
  // (records already queued can still be read). 0 clears it.
  void SetDeadline(int64_t unix_ms);
  // Ends the connection: stops and joins the receive task, ends a waiting
  // command and blocked readers with kErrClosed.
  void Close();

  std::string RemoteAddr() const;
  std::string LocalAddr() const;
  // "cs2+udp" or "cs2+tcp"; "CS2".
  std::string_view Protocol() const { return tcp_ ? "cs2+tcp" : "cs2+udp"; }
  std::string_view Version() const { return "CS2"; }

 private:
  friend std::unique_ptr<Conn> Dial(const std::string&, std::string_view, base::Clock&);
  struct CommandWait;

  Conn(std::unique_ptr<Link> link, bool tcp, base::Clock& clock);
  void Run(std::stop_token stop);
  void End(const Error& error);
  [[noreturn]] void ThrowTerminal() const;

  // Receiver::Listener, on the receive task.
  void Send(std::span<const uint8_t> message) override;
  void OnCommandAck(uint16_t seq) override;

  const std::unique_ptr<Link> link_;
  const bool tcp_;
  base::Clock& clock_;
  Receiver receiver_;
  std::atomic<int64_t> deadline_ms_{0};

  // Held for the whole send-and-wait of one command.
  std::mutex cmd_mu_;
  uint16_t seq_ch0_ = 0;  // guarded by cmd_mu_
  // The command in flight; published for the receive task, which never
  // takes cmd_mu_.
  std::atomic<std::shared_ptr<CommandWait>> cmd_ack_;
  // Held while a media message takes its sequence number and is written.
  std::mutex pkt_mu_;
  uint16_t seq_ch3_ = 0;  // guarded by pkt_mu_

  // Set once by the receive task as it ends, before the queues close.
  mutable std::mutex err_mu_;
  std::shared_ptr<const Error> err_;
  std::atomic<bool> ended_{false};

  std::once_flag close_once_;
  std::jthread receive_;
};

// Opens a connection to the camera at `address` (an IP, with ":port" when
// not 32108). `transport` is "" (the camera chooses), "udp" or "tcp". The
// handshake must finish within 5 s (else kErrTimeout); a failed handshake
// send gives "cs2: send to camera: ...", a failed TCP dial its error.
std::unique_ptr<Conn> Dial(const std::string& address, std::string_view transport,
                           base::Clock& clock = base::SystemClock());

}  // namespace tavrel::provider::mihome::miss::cs2
