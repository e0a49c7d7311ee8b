// A CS2 connection to one camera on the home network, over UDP or, when the
// camera asks for it, TCP: the camera connection of camconn/conn.h. It
// carries two logical channels for the MISS client: commands (channel 0) and
// media (channel 3). Over UDP it puts the camera's data back in order and
// acknowledges it, resends each command until the camera acknowledges it,
// and answers the camera's pings.
//
// Threads: as camconn::Conn. Dial starts one receive task per connection,
// the socket's only reader; it never blocks on a slow reader (full queues
// lose their oldest record) and is joined by Close.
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
#include "camconn/conn.h"
#include "camconn/terminal_error.h"
#include "provider/mihome/miss/cs2/errors.h"
#include "provider/mihome/miss/cs2/receiver.h"

namespace tavrel::provider::mihome::miss::cs2 {

class Link;

using camconn::Command;
using camconn::MediaRecord;

class Conn : public camconn::Conn, private Receiver::Listener {
 public:
  ~Conn() override;  // Close
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // camconn::Conn. The terminal errors are kErrTimeout, kErrClosed,
  // kErrRecordTooLarge, kErrFrameTooLong or a socket error "cs2: ...".
  //
  // ReadCommand also throws kErrShortCommand for a record shorter than 4
  // bytes (the next call reads on).
  Command ReadCommand() override;
  // Over UDP up to 5 sends 1 s apart, else kErrNotAcknowledged "cs2: can't
  // send command <id>"; over TCP written once.
  void WriteCommand(uint32_t id, std::span<const uint8_t> body) override;
  void SendCommandOnce(uint32_t id, std::span<const uint8_t> body) override;
  // The first 32 bytes are the header; a shorter record is all header (the
  // layer above refuses it).
  MediaRecord ReadPacket() override;
  void WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) override;
  // The receive task ends the connection with kErrTimeout.
  void SetDeadline(int64_t unix_ms) override;
  // Also stops and joins the receive task.
  void Close() override;
  std::string RemoteAddr() const override;
  // "cs2+udp" or "cs2+tcp"; "CS2".
  std::string Protocol() const override { return tcp_ ? "cs2+tcp" : "cs2+udp"; }
  std::string Version() const override { return "CS2"; }

  std::string LocalAddr() const;

 private:
  friend std::unique_ptr<Conn> Dial(const std::string&, std::string_view, base::Clock&);
  struct CommandWait;

  Conn(std::unique_ptr<Link> link, bool tcp, base::Clock& clock);
  void Run(std::stop_token stop);
  void End(const Error& error);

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
  camconn::TerminalError terminal_{kErrClosed};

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
