// Our RTSP client (RFC 2326) for one camera stream: connect (TCP, or TLS for
// rtsps), DESCRIBE, SETUP of the chosen medias with RTP interleaved on the
// TCP connection (or over UDP), PLAY, then Run reads RTP until Stop or until
// the connection is lost, keeping the session alive. Basic and Digest
// answers are sent only after the server challenges.
//
// Threading: Connect, Describe, Play and Run are called one after another,
// from one thread at a time (they may move between threads); Stop may be
// called from any thread at any time and makes the running or next call end.
// The packet handler runs on the thread inside Run (or Play) and must not
// block. Errors are tavrel::Error with texts beginning "rtsp: "; they name
// the host and port but never the user name or password.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/rtsp/rtp.h"
#include "provider/rtsp/sdp.h"

namespace tavrel::provider::rtsp {

inline constexpr Sentinel kErrStopped{"rtsp: stopped"};

struct ClientOptions {
  std::string user_agent = "Tavrelon";
  // Bound of each step of the connection (look-up, connect, TLS) and of
  // each wait for bytes of a reply (see Client::SetDeadline for a total).
  std::chrono::milliseconds timeout{10'000};
  // The kinds of media to set up, comma-separated.
  std::string media = "video,audio";
  // RTP over UDP datagrams from the server's address instead of interleaved.
  bool udp = false;
  // Run ends with an error when nothing arrives for this long.
  std::chrono::milliseconds idle_timeout{20'000};
};

class Client {
 public:
  // `url`: rtsp:// or rtsps://, optionally with user info (used only to
  // answer challenges). Throws "rtsp: bad URL" for anything else.
  Client(std::string_view url, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Bounds the setup calls made from now on (Connect, Describe, Play) as a
  // whole: none waits past `until`, whatever its per-exchange time-out, and
  // one that would ends with the usual "rtsp: <what> host:port: timeout".
  // The default, time_point::max(), leaves only the per-exchange bound: a
  // server that trickles its reply a byte at a time could hold a call for
  // ever. Run is not bounded by it. Call between the other calls.
  void SetDeadline(std::chrono::steady_clock::time_point until);

  void Connect();
  // Sends DESCRIBE and returns the medias of the chosen kinds.
  const std::vector<SdpMedia>& Describe();
  // SETUP of the medias whose index is listed, then PLAY.
  using PacketFn = std::function<void(size_t media, const RtpPacket& packet)>;
  void Play(const std::vector<size_t>& medias, PacketFn on_packet);
  // Reads media until Stop (returns) or a failure (throws).
  void Run();
  void Stop();

  // "host:port" of the server, for status pages.
  std::string RemoteAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::provider::rtsp
