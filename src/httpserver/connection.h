// One accepted connection of a Server: its TLS handshake, the reading of
// request heads and bodies, the running of each complete request's handler,
// and the writing of replies, all without a thread of its own. A TLS
// client that chose "h2" speaks HTTP/2 (an H2Session): its streams run the
// same handlers, one task each, as requests read over HTTP/1.1 do.
//
// The I/O thread that owns the socket drives the connection; a handler's
// thread writes its reply directly. mu_ serialises both; the owner's lock
// may be taken under mu_, never the other way round. The owner keeps the
// connection in its table until Closed; info() and table_slot() are
// guarded by the owner's lock.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "httpserver/event_loop.h"
#include "httpserver/h2_session.h"
#include "httpserver/handler.h"
#include "httpserver/server.h"
#include "httpserver/socket_bio.h"

namespace tavrel::httpserver {

struct TlsContext;
class Connection;

// What a connection needs of the server that owns it. Any thread.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual const ServerOptions& options() const = 0;
  virtual const std::shared_ptr<const Handler>& handler() const = 0;
  virtual TlsContext* tls() const = 0;  // null: plain HTTP
  // Shutdown or Close began: no further request is read.
  virtual bool Draining() const = 0;
  // Runs a handler's task on the calling thread, one of loop's, after
  // making sure another thread runs loop meanwhile when the budget allows.
  virtual void RunHandler(EventLoop& loop, std::function<void()> task) = 0;
  // The handshake passed with this client certificate (empty: none).
  virtual void Authenticated(Connection& c, const base::Bytes& client_key) = 0;
  // The connection closed; it leaves the table.
  virtual void Closed(Connection& c) = 0;
};

class Connection : public EventLoop::Watcher, public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase : uint8_t {
    kHandshake,  // TLS handshake under way
    kHead,       // waiting for or reading a request head; HTTP/2: no stream open
    kBody,       // reading a request body
    kHandler,    // a handler (or a stream it detached) owns the reply; HTTP/2: streams are open
    kLinger,     // reply sent, closing: reading what the client still sends
    kClosed,
  };

  // Owns fd, a non-blocking stream socket, which Start registers with
  // loop. ip is the peer's address ("" for Unix sockets), remote its
  // "ip:port".
  Connection(std::shared_ptr<ConnectionOwner> owner, EventLoop& loop, int fd, std::string ip, std::string remote,
             uint64_t seq);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins the handshake or the first request; on the I/O thread.
  void Start();
  // The socket became readable or writable: makes what progress it can.
  void OnReady(uint32_t events) override;

  // Any thread: closes the connection soon; a handler in flight sees its
  // stop token fire. graceful: an HTTP/2 connection first writes the
  // replies waiting to go out and GOAWAY, and lingers as a closing
  // HTTP/1.1 connection does, so its client reads them before the end.
  void Abort(bool graceful = false);
  // Any thread: fires the stop token of the request in flight.
  void StopRequest();
  // Any thread: whether the connection's current deadline (the handshake,
  // the head, the body, or the idle time), or the time a reply may wait
  // for the peer to take any of it, has passed at now (CoarseClock ns);
  // Expire closes it soon, or resets the streams that waited, if it still
  // has then.
  bool Expired(int64_t now_ns) const {
    return deadline_ns_.load(std::memory_order_relaxed) <= now_ns ||
           stall_deadline_ns_.load(std::memory_order_relaxed) <= now_ns;
  }
  void Expire();
  // Any thread: a connection that has kept its TLS record buffers, between
  // requests, since before cutoff_ns (CoarseClock ns) gives them back soon.
  void ReleaseBuffersKeptBefore(int64_t cutoff_ns) {
    if (buffers_kept_ns_.load(std::memory_order_relaxed) <= cutoff_ns) ReleaseKeptBuffers(cutoff_ns);
  }
  // How long a connection that comes back within it keeps its record
  // buffers between requests.
  static constexpr std::chrono::seconds kKeepBuffers{1};

  // Any thread. Queues reply bytes and writes what the socket takes now;
  // done (may be empty) runs, on some thread and under the connection's
  // lock, once they are written (true) or the connection closed first
  // (false). False, with done not run, when the connection is closed.
  bool Send(std::string bytes, std::function<void(bool)> done);
  // Any thread. Queues the last bytes of the reply and ends the request:
  // the next one is read when keep is set and the server is not draining,
  // else the connection closes once the bytes are out.
  void Complete(std::string bytes, bool keep);
  // Any thread: the stop token of the request in flight.
  std::stop_token StopToken() const;
  // Any thread, for a stream of this connection's HTTP/2 session: queues a
  // piece of its reply (H2Session::Reply). False, with done not run, when
  // the stream or the connection is closed.
  bool ReplyH2(H2Stream& s, H2Reply reply);

  // Read by the owner under its lock.
  Phase phase() const { return phase_.load(); }
  bool authenticated() const { return authenticated_.load(); }
  uint64_t seq() const { return seq_; }
  const std::string& ip() const { return ip_; }
  ConnectionInfo& info() { return info_; }
  // Its place in the owner's table.
  static constexpr size_t kNoSlot = SIZE_MAX;
  size_t& table_slot() { return table_slot_; }

 private:
  // kWouldBlock: the loop calls again once the socket is ready.
  enum class Io { kDone, kWouldBlock, kEnd };
  // What a TLS call that failed with SSL_get_error's err leaves to do.
  static Io IoAfterTls(int err);

  // The rest holds mu_. Pump, on an I/O thread, also runs the handler of a
  // request that Advance completed; AdvanceElsewhere, on any thread, leaves
  // that to the I/O thread.
  void Pump();
  void Advance();
  void AdvanceElsewhere();
  bool Handshake();
  bool Parse();
  void OnHead();
  void OnBodyDone();
  void Dispatch(bool too_large);
  struct Pending;
  void Serve(Pending& p);
  void ServeH2(const std::shared_ptr<H2Stream>& s);
  // HTTP/2: the session begins once the handshake chose "h2"; bytes read
  // go to it, and what it produces is queued for writing, at most
  // kH2Produce at a time so a reader that is slow holds the frames back.
  bool StartH2();
  void ReceiveH2();
  void ProduceH2();
  // The phase and the deadline follow the session's streams; a read may
  // have begun or ended the reading of a stream (received).
  void FollowH2(bool received);
  void ExpireH2();
  // A reply waits for the peer: bytes the socket did not take since
  // blocked_ns_, or HTTP/2 streams without the peer's window. Past the
  // idle time-out with none taken, the connection closes, or the session
  // resets the streams; false when it closed.
  void FollowStall();
  bool ExpireStalled(int64_t now_ns);
  // Bytes in the socket the peer has not acknowledged; -1 if unknown.
  int SendQueued() const;
  void PostPump();
  // Sends a refusal (RefusalBytes) and closes; no handler runs.
  void Answer(std::string refusal);
  void BeginLinger();
  void Close();

  Io ReadIn();
  Io WriteOut();
  bool Discard();
  void SetDeadline(std::chrono::nanoseconds after);
  void ClearDeadline();
  void AwaitNextRequest();
  // Waiting for the next request with nothing buffered: frees the TLS
  // record buffers unless the connection is busy.
  void Rest();
  bool Resting() const;
  void ReleaseKeptBuffers(int64_t cutoff_ns);
  size_t TrailerBytes() const;
  // Unparsed bytes held at most: the head limit plus room for a chunk-size
  // line or a trailer.
  size_t BufferCap() const;

  const std::shared_ptr<ConnectionOwner> owner_;
  const ServerOptions& options_;  // the owner's, read on every request
  EventLoop& loop_;
  SocketBioState socket_;  // its fd is -1 once closed
  EventLoop::Key key_ = 0;  // 0: not registered with loop_
  SSL* ssl_ = nullptr;
  const std::string ip_;
  const std::string remote_;
  const uint64_t seq_;
  ConnectionInfo info_;  // guarded by the owner's lock
  size_t table_slot_ = kNoSlot;  // likewise
  std::atomic<Phase> phase_ = Phase::kHandshake;
  std::atomic<bool> authenticated_ = false;
  // CoarseClock time in ns; written under mu_, read by the owner's sweep.
  static constexpr int64_t kNoDeadline = INT64_MAX;
  std::atomic<int64_t> deadline_ns_ = kNoDeadline;
  // No later than a reply's wait for the peer runs out (it may be early:
  // Expire looks again); written under mu_.
  std::atomic<int64_t> stall_deadline_ns_ = kNoDeadline;
  // Since when the connection keeps its record buffers while it waits for
  // a request; kNoDeadline: it keeps none, or the sweep took them. Written
  // under mu_ and by the sweep.
  std::atomic<int64_t> buffers_kept_ns_ = kNoDeadline;

  // Guards the socket and TLS state above and everything below but
  // stop_.
  std::mutex mu_;
  base::Bytes client_key_;
  std::string in_;  // received, not yet parsed
  struct Parsing;
  std::unique_ptr<Parsing> parsing_;  // the request being read
  struct Out {
    std::string bytes;
    size_t sent = 0;
    std::function<void(bool)> done;
  };
  std::vector<Out> out_;
  // Since when out_ holds bytes the socket would not take, none taken
  // since; kNoDeadline: the socket took them all.
  int64_t blocked_ns_ = kNoDeadline;
  int blocked_queued_ = 0;  // the socket's unacknowledged bytes then
  // A request whose handler is ready to run.
  struct Pending {
    std::shared_ptr<Request> request;
    bool head = false;  // a HEAD request
    bool keep = false;  // the connection may serve another request after it
  };
  std::optional<Pending> pending_;
  std::unique_ptr<H2Session> h2_;
  std::atomic<bool> speaks_h2_ = false;  // h2_ is set; read without mu_
  bool h2_ending_ = false;               // the session failed or gave up: close once its GOAWAY is out
  bool h2_active_ = false;               // streams were open when FollowH2 last looked
  bool pump_posted_ = false;
  bool close_after_write_ = false;
  bool lingering_ = false;
  bool idle_ = false;  // waiting for a next request: its head time starts with its first byte
  // What the next wait for a request follows, which Rest looks at.
  // kFrames: HTTP/2 control frames came while no stream was open.
  enum class RestAfter : uint8_t { kNothing, kHandshake, kReply, kFrames };
  RestAfter rest_due_ = RestAfter::kNothing;
  int64_t last_reply_rest_ns_ = -1;  // CoarseClock ns of the last rest after a reply; -1: none yet
  // The last read left the socket empty: the loop tells when bytes come.
  bool drained_ = false;
  // The loop told of the peer's end: reads go on until they find it.
  bool peer_closed_ = false;

  mutable std::mutex stop_mu_;  // guards stop_; taken under mu_ or the owner's lock
  std::stop_source stop_;
};

}  // namespace tavrel::httpserver
