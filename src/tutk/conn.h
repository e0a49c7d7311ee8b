// A TUTK connection to one camera over UDP: found directly on port 32761 or
// through the lookup on port 10001, logged in, with a session variant chosen
// by the camera's protocol version. It carries numbered commands (sent until
// acknowledged) and media frames, the operations of the camera connection
// (camconn/conn.h) with each frame's header and payload kept apart, as the
// legacy camera client reads them; the MISS client sees it through
// AsCameraConn (tutk/camera_conn.h).
//
// Threads: as camconn::Conn. Dial starts one receive task per connection,
// the socket's only reader; it never blocks on a slow reader (a full command
// queue drops the command, a full frame queue ends the connection) and is
// joined by Close.
//
// All timers (the 1 s resends, the 5 s connect deadline, SetDeadline) read
// the base::Clock given to Dial.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "camconn/terminal_error.h"
#include "tutk/errors.h"
#include "tutk/message.h"
#include "tutk/miss_login.h"
#include "tutk/session.h"

namespace tavrel::tutk {

inline constexpr uint16_t kDirectPort = 32761;
inline constexpr uint16_t kLookupPort = 10001;

class Conn : private DatagramWriter {
 public:
  ~Conn() override;  // Close
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // As camconn::Conn. The terminal errors are kErrTimeout, kErrClosed,
  // kErrFrameQueueFull or a socket error "tutk: ...".
  Command ReadCommand();
  // Up to 5 sends 1 s apart, else kErrNotAcknowledged "tutk: can't send
  // command <id>".
  void WriteCommand(uint32_t id, std::span<const uint8_t> body);
  void SendCommandOnce(uint32_t id, std::span<const uint8_t> body);
  // The next frame, header and payload apart.
  Frame ReadPacket();
  // On channel 1. Version-25 sessions cannot carry frames: kErrNoFrameMessage.
  void WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload);
  // Dial leaves its own 5 s deadline in force: callers move it forward while
  // they want the connection.
  void SetDeadline(int64_t unix_ms);
  // Also stops and joins the receive task.
  void Close();

  std::string RemoteAddr() const;
  std::string LocalAddr() const;
  std::string_view Protocol() const { return "tutk+udp"; }
  // "TUTK/<protocol>" or "TUTK/<protocol> SDK a.b.c.d".
  std::string Version() const;

 private:
  friend std::unique_ptr<Conn> Dial(const std::string&, std::string_view, std::string_view, std::string_view,
                                    base::Clock&);
  struct CommandWait;
  struct Socket;

  explicit Conn(base::Clock& clock);
  // The datagram layer: the next datagram from the camera's IP, at least 16
  // bytes, descrambled in place into buf (waiting at most a short slice).
  std::optional<size_t> Read(std::span<uint8_t> buf);
  void Write(std::span<const uint8_t> message);
  void CheckDeadline() const;
  Bytes WriteAndWait(const std::vector<Bytes>& messages, const std::function<bool(std::span<const uint8_t>)>& test);
  void ConnectDirect(std::string_view uid);
  void ConnectRemote(std::string_view uid);
  void ClientStart(std::string_view user, std::string_view password);
  void Run(std::stop_token stop);
  void End(const Error& error);

  // DatagramWriter
  std::mutex& send_mutex() override { return send_mu_; }
  void WriteLocked(std::span<const uint8_t> message) override;

  base::Clock& clock_;
  std::unique_ptr<Socket> socket_;
  const SessionId session_id_;
  std::unique_ptr<Session> session_;
  Bytes ver_;
  std::atomic<int64_t> deadline_ms_{0};

  // Every send, the session's send counters and the camera's address.
  mutable std::mutex send_mu_;

  // Held for the whole send-and-wait of one command.
  std::mutex cmd_mu_;
  // The command in flight, published for the receive task.
  std::atomic<std::shared_ptr<CommandWait>> cmd_ack_;

  // Set once by the receive task as it ends, before the queues close.
  camconn::TerminalError terminal_{kErrClosed};

  std::once_flag close_once_;
  std::jthread receive_;
};

// Connects and logs in to the camera `uid` at `host`: "ip" (port 32761),
// "ip:port", or "ip:10001" for the lookup. Connect and login must finish
// within 5 s (else kErrTimeout); the deadline stays set (see SetDeadline).
std::unique_ptr<Conn> Dial(const std::string& host, std::string_view uid, std::string_view user,
                           std::string_view password, base::Clock& clock = base::SystemClock());

// Dial for a MISS camera: user kMissUser and the login password from the
// hub's settings (kMissPassword unless replaced). An empty password fails
// before anything is sent.
std::unique_ptr<Conn> DialMiss(const std::string& host, std::string_view uid, std::string_view password,
                               base::Clock& clock = base::SystemClock());

}  // namespace tavrel::tutk
