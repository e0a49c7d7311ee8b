// The HTTP/2 side of one connection (RFC 9113), over libnghttp2, which does
// the framing, HPACK and flow control: bytes go in through Receive and come
// out through Produce; the session does no I/O and reads no clock (time is
// an argument).
//
// Each request stream becomes the same Request the HTTP/1.1 path builds:
// once its head is read the listener's Prepare picks the body limit, and
// once it is whole (or its body went past the limit) it waits in a queue
// for TakeReady. A reply goes back through Reply, its body through a data
// source that nghttp2 reads as the peer's windows allow, so a stream whose
// reader is slow waits alone.
//
// Limits on what the peer can make the session hold or do: at most
// kMaxStreams streams at once, a header list of at most max_header_bytes
// (a larger one gets 431 without a handler; decoding past it stops at the
// next CONTINUATION bound), request bodies held at most kBodyBudget per
// connection beyond the first, a bounded rate of control frames (SETTINGS,
// PING, PRIORITY, empty DATA, WINDOW_UPDATE; each request stream adds
// some) and of streams the client resets before their reply is out: past
// either the session sends GOAWAY with ENHANCE_YOUR_CALM and ends. A reply
// whose bytes wait for the peer's window, none taken for the stall time,
// loses its stream (RST_STREAM CANCEL); when the connection's window is the
// one held shut, the session ends with GOAWAY ENHANCE_YOUR_CALM, as a slow
// read that holds the reply's memory is.
//
// Between requests the session can rest (Rest): nghttp2's own state goes
// (some 25 KB: its outbound frame buffer, stream map, session and HPACK
// rings), all but what the peer relies on, which the next bytes give to a
// new one: the peer's settings, the connection's send window and the last
// stream. Request fields use no dynamic table (SETTINGS_HEADER_TABLE_SIZE
// 0), so none is lost; the one for reply fields starts again empty, which
// the peer's copy allows (entries are only added at its front).
//
// Not thread-safe: the connection's lock guards every call, and callbacks
// (done, the listener) run under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/encoding.h"
#include "httpserver/headers.h"
#include "httpserver/request.h"

struct nghttp2_session;

namespace tavrel::httpserver {

// One request stream. The session owns it while it is open; a handler keeps
// it alive through its shared_ptr after the peer or the session closed it.
struct H2Stream {
  int32_t id = 0;
  std::shared_ptr<Request> request = std::make_shared<Request>();
  std::stop_source stop;  // fires when the stream or the connection closes
  int64_t start_ns = 0;
  uint64_t limit = 0;     // body bytes allowed, once the head is read
  std::string body;       // the body so far, until the stream is ready
  size_t head_bytes = 0;  // the header list so far, as RFC 9113 6.5.2 counts it
  bool head_done = false;
  bool head_too_large = false;  // answered 431 without a handler
  bool ready = false;           // handed to TakeReady's queue
  bool closed = false;          // the session is done with it
  // The reply.
  bool responded = false;
  bool ended = false;  // the whole body is queued
  bool owed = false;   // held back for a send window the peer owes from before a rest
  std::string out;     // body bytes not yet framed
  size_t out_taken = 0;
  uint64_t queued = 0, framed = 0;  // body bytes in all
  bool framed_end = false;          // the body's end went out
  // Since when bytes of the reply (or its end) wait to be framed with
  // none framed; INT64_MAX: none wait.
  int64_t waiting_ns = INT64_MAX;
  // Runs done(true) once framed reaches the mark, done(false) on close. A
  // vector, which costs nothing until used (a deque allocates when made).
  std::vector<std::pair<uint64_t, std::function<void(bool)>>> waiting;
  // Counts the stream among its session's live ones until it goes.
  struct Live {
    std::shared_ptr<std::atomic<uint32_t>> count;
    ~Live() {
      if (count) --*count;
    }
  } live;
};

// A piece of a reply for Reply: the head on the first call, then body
// bytes, then the end.
struct H2Reply {
  int status = 0;                    // 0: the head went out already
  const Headers* headers = nullptr;  // with status
  std::optional<uint64_t> length{};  // with status: the declared content-length
  bool body = true;                  // with status: a body follows (false ends the stream with the head)
  std::string bytes{};
  bool end = false;                  // the body is complete after bytes
  bool reset = false;                // the body failed: the stream is reset, the client sees it cut
  std::function<void(bool)> done{};  // once bytes are framed (true) or the stream closed first (false)
};

class H2Session {
 public:
  static constexpr uint32_t kMaxStreams = 100;
  // Request body bytes a connection holds for streams still being read,
  // beyond the one body that is always let in.
  static constexpr uint64_t kBodyBudget = 4 << 20;
  // Streams a client may reset at once, and again per second after.
  static constexpr uint32_t kResetBurst = 2 * kMaxStreams;
  static constexpr uint32_t kResetsPerSecond = 20;
  // Control frames likewise.
  static constexpr uint32_t kControlBurst = 1000;
  static constexpr uint32_t kControlPerSecond = 100;
  static constexpr uint32_t kControlPerStream = 8;

  struct Options {
    size_t max_header_bytes = 16'384;
    int64_t head_timeout_ns = 10'000'000'000;  // a stream's head must be read within
    int64_t read_timeout_ns = 60'000'000'000;  // and its whole request within
    // A reply that waits this long for the peer's window with none of it
    // framed is given up; 0: never.
    int64_t stall_timeout_ns = 0;
    std::string remote;
    base::Bytes client_key;
    // Picks the route of a request whose head is read; returns its body limit.
    std::function<uint64_t(Request&)> prepare;
  };

  // Null when nghttp2 cannot make a session (out of memory).
  static std::unique_ptr<H2Session> New(Options options, int64_t now_ns);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Takes bytes from the peer. False when the connection must end: its
  // GOAWAY, if any, is queued for Produce.
  bool Receive(std::string_view bytes, int64_t now_ns);
  // Appends the frames to send, stopping past about max bytes. False when
  // the session failed (the connection ends).
  bool Produce(std::string& out, size_t max, int64_t now_ns);
  // Nothing more to read or write: the connection may close.
  bool Done() const;

  // A stream whose request is whole and may run its handler.
  std::shared_ptr<H2Stream> TakeReady();
  bool HasReady() const { return ready_head_ < ready_.size(); }
  // Streams open or held by a handler.
  bool Active() const { return !streams_.empty(); }

  // Queues a piece of a stream's reply. False, with done not run, when the
  // stream is closed.
  bool Reply(H2Stream& s, H2Reply reply, int64_t now_ns);

  // When the oldest stream still being read runs out of time (INT64_MAX:
  // none is read).
  int64_t ReadDeadlineNs() const;
  // Resets streams whose body did not come in time. False when a head did
  // not (its header block holds the connection): the connection ends.
  bool ExpireReading(int64_t now_ns);
  // When a reply may have waited the stall time for the peer's window: no
  // later than the first one does, maybe earlier (INT64_MAX: none waits).
  int64_t StallDeadlineNs() const { return stall_deadline_ns_; }
  // Resets the streams whose reply waited the stall time. False when the
  // connection's window held them: the session ends, its GOAWAY queued.
  bool ExpireStalled(int64_t now_ns);
  // Refuses new streams and tells the peer with GOAWAY (NO_ERROR).
  void Drain();
  // Ends the session with GOAWAY (NO_ERROR): once it is out, Done.
  void End();
  // Fires the stop token of every stream.
  void StopAll();
  // No stream is open: gives back the memory kept for the next ones, and
  // nghttp2's state once the peer took our settings, is between frames and
  // nothing waits to go out.
  void Rest();
  bool Asleep() const { return session_ == nullptr; }
  // The connection closed: every stream closes; waiting replies fail.
  void Close();

 private:
  struct Callbacks;
  // A token bucket of burst tokens refilled at per_second.
  struct Bucket {
    uint32_t burst, per_second;
    double tokens;
    int64_t at_ns;
    bool Take(int64_t now_ns);
    void Give(uint32_t n);
  };

  // Where the peer's bytes stand in their frames: the session rests only
  // between two.
  struct FrameEdge {
    size_t skip = 24;  // bytes of the frame (first, the client preface) still to come
    uint8_t head[9];
    size_t head_bytes = 0;
    void Take(std::string_view bytes);
    bool Between() const { return skip == 0 && head_bytes == 0; }
  };
  // What the peer relies on while nghttp2's state is gone.
  struct Rested {
    std::vector<std::pair<int32_t, uint32_t>> settings;  // the peer's
    int32_t send_window = 0;
    int32_t last_stream = 0;
  };

  H2Session(Options options, int64_t now_ns);
  bool Begin(bool woken);
  // A new nghttp2 session, told what the rested one knew.
  bool Wake();
  // What the connection's window lets us send, less what the peer still
  // owed when the session woke.
  int64_t SendWindow() const;
  H2Stream* Find(int32_t id) const;
  // The head is read: fills the request's facts, and the route's limit.
  void Prepare(H2Stream& s);
  // The body went past the limit: the handler runs now and answers 413.
  void TooLarge(H2Stream& s);
  void Ready(H2Stream& s);
  void CloseStream(H2Stream& s);
  void Calm();
  // The stream's reply has bytes to frame, or its end.
  static bool Waiting(const H2Stream& s) { return s.queued > s.framed || (s.ended && !s.framed_end); }
  // Starts or restarts the stream's stall time, or stops it.
  void FollowWaiting(H2Stream& s);
  bool Submit(H2Stream& s, const H2Reply& reply);

  const Options options_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  // Streams ready from ready_head_ on, in order.
  std::vector<std::shared_ptr<H2Stream>> ready_;
  size_t ready_head_ = 0;
  Bucket resets_, control_;
  // Streams alive, open or held by a handler after they closed: bounded,
  // so resets cannot pile up handlers.
  std::shared_ptr<std::atomic<uint32_t>> live_ = std::make_shared<std::atomic<uint32_t>>(0);
  uint64_t held_ = 0;  // request body bytes of streams still being read
  FrameEdge edge_;
  Rested rested_;
  // nghttp2 counts the send window from 65,535 after a wake; the peer may
  // have allowed less.
  int64_t owed_window_ = 0;
  uint32_t owed_streams_ = 0;  // streams held back for it
  bool replaying_ = false;     // Wake feeds the new session what it must know
  std::string woken_out_;      // our settings again, made before the replay
  int64_t now_ns_;
  int64_t stall_deadline_ns_ = INT64_MAX;
  bool draining_ = false;
  bool calmed_ = false;  // sent ENHANCE_YOUR_CALM
};

}  // namespace tavrel::httpserver
