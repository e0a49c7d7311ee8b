#include "httpserver/connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpserver/coarse_clock.h"
#include "httpserver/h2_reply_writer.h"
#include "httpserver/reply.h"
#include "httpserver/reply_writer.h"
#include "httpserver/tls_context.h"
#include "httpserver/transfer_coding.h"
#include "httpserver/wire.h"

namespace tavrel::httpserver {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Bytes taken from the socket at once.
constexpr size_t kReadChunk = 16 * 1024;
// Unparsed bytes a connection may hold beyond the head limit: a chunk-size
// line with its extensions, or a trailer, must fit in what is left, so
// neither can grow memory however long the peer makes it.
constexpr size_t kLineRoom = 16 * 1024;
// HTTP/2 frames queued for the socket at once: the session holds the rest
// until the socket took these.
constexpr size_t kH2Produce = 64 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so its reply is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);

// Empties the thread's TLS error queue, which SSL_get_error reads after a
// call: it is nearly always empty already, and looking costs less than
// clearing its every slot.
void ClearTlsErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string HeadTooLarge() { return RefusalBytes(431, "too_large", "request header fields too large"); }

int64_t NowNs() { return CoarseClock::now().time_since_epoch().count(); }

// Runs the handler for a request, answering 500 for one that throws before
// its reply went out.
template <typename Writer>
void ServeWith(const Handler& handler, Writer& writer, Request& request) {
  try {
    handler.Serve(writer, request);
  } catch (...) {
    if (!writer.Sent()) WriteError(writer, 500, "internal", "internal error");
  }
  writer.Finish();
}

}  // namespace

// The request being read, from its first byte until it goes to a handler.
struct Connection::Parsing {
  http::request_parser<http::string_body> parser;
  std::function<void(uint64_t, std::string_view, boost::system::error_code&)> on_chunk;
  std::shared_ptr<Request> request = std::make_shared<Request>();
  CoarseClock::time_point start = CoarseClock::now();
  uint64_t limit = 0;
  uint64_t counted = 0;  // chunk payload and extension bytes so far
  size_t head_fields = 0;
  bool head_done = false;
};

Connection::Io Connection::IoAfterTls(int err) {
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? Io::kWouldBlock : Io::kEnd;
}

Connection::Connection(std::shared_ptr<ConnectionOwner> owner, EventLoop& loop, int fd, std::string ip,
                       std::string remote, uint64_t seq)
    : owner_(std::move(owner)),
      options_(owner_->options()),
      loop_(loop),
      socket_{.fd = fd},
      ip_(std::move(ip)),
      remote_(std::move(remote)),
      seq_(seq) {
  info_.remote = remote_;
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (socket_.fd >= 0) ::close(socket_.fd);
}

void Connection::Start() {
  std::lock_guard lock(mu_);
  if (TlsContext* tls = owner_->tls()) {
    ssl_ = SSL_new(tls->ssl.native_handle());
    BIO* bio = ssl_ != nullptr ? NewSocketBio(&socket_) : nullptr;
    if (bio == nullptr) {
      ClearTlsErrors();
      Close();
      return;
    }
    SSL_set_bio(ssl_, bio, bio);
    // Record buffers are freed between requests by Rest, not after every
    // read and write.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_);
    phase_ = Phase::kHandshake;
  } else {
    phase_ = Phase::kHead;
  }
  key_ = loop_.Add(socket_.fd, weak_from_this());
  if (key_ == 0) return Close();
  SetDeadline(options_.read_header_timeout);
  Pump();
}

void Connection::OnReady(uint32_t events) {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kClosed) return;
  // Anything but room to write may mean bytes to read, or the end.
  if ((events & ~uint32_t(EPOLLOUT)) != 0) drained_ = false;
  // The peer closed its side: its end may wait behind the bytes still
  // buffered, with no later edge to tell of it.
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peer_closed_ = true;
  Pump();
}

void Connection::Abort(bool graceful) {
  // Posted, not locked: the owner calls this under its own lock, which a
  // connection takes while holding mu_.
  loop_.Post([self = shared_from_this(), graceful] {
    std::lock_guard lock(self->mu_);
    if (graceful && self->h2_ && self->phase_ != Phase::kClosed && !self->close_after_write_) {
      // Replies its handlers finished may wait to be written together:
      // they go before GOAWAY, which ends the session once it is out.
      self->ProduceH2();
      self->h2_->StopAll();
      self->h2_->End();
      self->h2_ending_ = true;
      return self->Advance();
    }
    self->Close();
  });
}

void Connection::StopRequest() {
  {
    std::lock_guard lock(stop_mu_);
    stop_.request_stop();
  }
  // Posted, as Abort is: the streams are the session's, under mu_.
  if (speaks_h2_) {
    loop_.Post([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      if (self->h2_) self->h2_->StopAll();
    });
  }
}

std::stop_token Connection::StopToken() const {
  std::lock_guard lock(stop_mu_);
  return stop_.get_token();
}

// Called on the handler's thread, which writes at once as far as the socket
// takes it: a reply costs no other thread a wake-up.
bool Connection::Send(std::string bytes, std::function<void(bool)> done) {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kClosed) return false;
  out_.push_back({std::move(bytes), 0, std::move(done)});
  AdvanceElsewhere();
  return true;
}

void Connection::Complete(std::string bytes, bool keep) {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kClosed) return;
  if (!bytes.empty()) out_.push_back({std::move(bytes), 0, nullptr});
  if (keep && !owner_->Draining()) {
    AwaitNextRequest();
  } else {
    close_after_write_ = true;
  }
  AdvanceElsewhere();
}

// The connection whose HTTP/2 handlers this thread runs from Pump, which
// writes their replies together once it has run all that were ready.
thread_local const Connection* batching_h2 = nullptr;

bool Connection::ReplyH2(H2Stream& s, H2Reply reply) {
  std::lock_guard lock(mu_);
  // A piece someone waits for goes out at once.
  const bool later = batching_h2 == this && !reply.done;
  if (phase_ == Phase::kClosed || !h2_ || !h2_->Reply(s, std::move(reply), NowNs())) return false;
  FollowStall();
  if (!later) AdvanceElsewhere();
  return true;
}

void Connection::AdvanceElsewhere() {
  Advance();
  // A request that was already buffered runs from the I/O thread, not
  // nested in the handler that just finished.
  if (pending_ || (h2_ && h2_->HasReady())) PostPump();
}

void Connection::PostPump() {
  if (std::exchange(pump_posted_, true)) return;
  loop_.Post([self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->pump_posted_ = false;
    self->Pump();
  });
}

void Connection::Pump() {
  Advance();
  while (phase_ != Phase::kClosed) {
    if (pending_) {
      Pending next = std::move(*pending_);
      pending_.reset();
      mu_.unlock();
      // Small enough for the function to hold without an allocation.
      owner_->RunHandler(loop_, [this, &next] { Serve(next); });
      mu_.lock();
    } else if (auto stream = h2_ ? h2_->TakeReady() : nullptr) {
      // The streams after it go to the loop too, so another of its threads
      // takes them while this handler blocks.
      if (h2_->HasReady()) PostPump();
      mu_.unlock();
      batching_h2 = this;
      owner_->RunHandler(loop_, [this, &stream] { ServeH2(stream); });
      batching_h2 = nullptr;
      mu_.lock();
      if (h2_ && h2_->HasReady()) continue;  // their replies go out together
    } else {
      return;
    }
    Advance();
  }
}

// Without mu_, on the thread that runs the handler; the caller holds the
// connection.
void Connection::Serve(Pending& p) {
  ReplyWriter writer(shared_from_this(), p.head, p.keep);
  ServeWith(*owner_->handler(), writer, *p.request);
}

void Connection::ServeH2(const std::shared_ptr<H2Stream>& s) {
  H2ReplyWriter writer(shared_from_this(), s);
  if (s->head_too_large) {
    WriteError(writer, 431, "too_large", "request header fields too large");
    writer.Finish();
    return;
  }
  ServeWith(*owner_->handler(), writer, *s->request);
}

void Connection::AwaitNextRequest() {
  phase_ = Phase::kHead;
  idle_ = in_.empty();
  if (idle_) rest_due_ = RestAfter::kReply;
  if (!idle_) {
    SetDeadline(std::min(options_.read_header_timeout, options_.read_timeout));
  } else if (options_.idle_timeout.count() > 0) {
    SetDeadline(options_.idle_timeout);
  } else {
    ClearDeadline();
  }
}

// Makes whatever progress the socket allows. It stops only where the
// socket would block (or a read emptied it), so the loop tells of the next
// change; or where the next step waits for a handler.
void Connection::Advance() {
  while (phase_ != Phase::kClosed) {
    if (phase_ == Phase::kHandshake) {
      if (!Handshake()) return;
      continue;
    }
    if (h2_ && out_.empty() && !close_after_write_) ProduceH2();
    if (!out_.empty()) {
      Io io = WriteOut();
      if (io == Io::kEnd) return Close();
      if (io != Io::kDone) return;
      if (h2_) continue;  // the session may have more
    }
    if (close_after_write_) {
      if (!lingering_) BeginLinger();
      if (!Discard()) return;
      continue;
    }
    if (h2_) {
      if (h2_ending_ || h2_->Done()) {
        close_after_write_ = true;
        continue;
      }
    } else if (phase_ == Phase::kHead || phase_ == Phase::kBody) {
      if (Parse()) continue;
    }
    // Reading: for the request, or while a handler runs, to see the client
    // leave (what it sends early stays buffered for the next request).
    if (in_.size() >= BufferCap()) return;  // a handler runs: the rest waits for it
    // Read, unless the last read left the socket empty and the TLS layer
    // holds nothing more: a read could only fail then.
    if (!drained_ || (ssl_ != nullptr && SSL_has_pending(ssl_))) {
      Io io = ReadIn();
      if (h2_ && !in_.empty()) ReceiveH2();
      if (io == Io::kDone) continue;
      if (io == Io::kEnd) return Close();
    }
    // Waiting for the socket, maybe for a next request.
    if (rest_due_ != RestAfter::kNothing) Rest();
    return;
  }
}

bool Connection::Handshake() {
  ClearTlsErrors();
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    client_key_ = PeerEcPoint(ssl_);
    authenticated_ = !client_key_.empty();
    owner_->Authenticated(*this, client_key_);
    phase_ = Phase::kHead;
    rest_due_ = RestAfter::kHandshake;
    SetDeadline(options_.read_header_timeout);
    return StartH2();
  }
  Io io = IoAfterTls(SSL_get_error(ssl_, rc));
  ClearTlsErrors();
  if (io == Io::kEnd) Close();
  return false;
}

// Feeds buffered bytes to the parser. True when the request moved on (to a
// handler, or to an answer); false when more bytes are needed.
bool Connection::Parse() {
  if (!parsing_) {
    if (in_.empty()) {
      if (in_.capacity() > 0) std::string().swap(in_);  // idle: hold no buffer
      return false;
    }
    parsing_ = std::make_unique<Parsing>();
    parsing_->parser.header_limit(std::uint32_t(options_.max_header_bytes));
    parsing_->parser.body_limit(boost::none);  // the route decides, once the head is read
    parsing_->on_chunk = [p = parsing_.get()](uint64_t size, std::string_view ext, boost::system::error_code& ec) {
      // Extensions count with the body: a peer cannot send them for free.
      p->counted += size + ext.size();
      if (p->counted > p->limit) ec = http::error::body_limit;
    };
    parsing_->parser.on_chunk_header(parsing_->on_chunk);
    if (std::exchange(idle_, false)) SetDeadline(std::min(options_.read_header_timeout, options_.read_timeout));
    rest_due_ = RestAfter::kNothing;
  }
  Parsing& p = *parsing_;
  // The parser wants bytes that are not here: wait for them unless the
  // buffer is full, which ends the request.
  auto need_more = [&] {
    if (in_.size() < BufferCap()) return false;
    if (p.head_done) {
      Dispatch(true);
    } else {
      Answer(HeadTooLarge());
    }
    return true;
  };
  while (true) {
    if (in_.empty()) return need_more();
    boost::system::error_code ec;
    size_t used = p.parser.put(asio::buffer(in_), ec);
    in_.erase(0, used);
    if (ec == http::error::need_more || (!ec && used == 0)) {
      if (used > 0) continue;
      return need_more();
    }
    if (ec == http::error::header_limit) {
      Answer(HeadTooLarge());
      return true;
    }
    if (ec == http::error::body_limit) {
      Dispatch(true);
      return true;
    }
    if (ec) {
      Answer(RefusalBytes(400, "bad_request", "the request could not be read"));
      return true;
    }
    if (!p.head_done && p.parser.is_header_done()) {
      OnHead();
      if (phase_ != Phase::kBody) return true;
      continue;
    }
    if (p.parser.is_done()) {
      OnBodyDone();
      return true;
    }
  }
}

void Connection::OnHead() {
  Parsing& p = *parsing_;
  p.head_done = true;
  const auto& head = p.parser.get();
  Request& request = *p.request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  for (const auto& field : head) {
    request.headers.Add(field.name_string(), field.value());
    ++p.head_fields;
  }
  request.keep_alive = head.keep_alive();
  request.remote = remote_;
  request.client_key = client_key_;

  const bool head_only = request.method == "HEAD";
  switch (ReadTransferCoding(request.headers, head.version())) {
    case TransferCoding::kInvalid:
      return Answer(RefusalBytes(400, "bad_request", "the request body's transfer coding is not valid", head_only));
    case TransferCoding::kUnsupported:
      return Answer(
          RefusalBytes(501, "unsupported", "transfer codings other than chunked are not supported", head_only));
    case TransferCoding::kNone:
    case TransferCoding::kChunked: break;
  }

  p.limit = owner_->handler()->Prepare(request);
  if (auto length = p.parser.content_length(); length && *length > p.limit) return Dispatch(true);
  if (p.parser.is_done()) return OnBodyDone();
  if (EqualFold(request.headers.Value("Expect"), "100-continue")) out_.push_back({std::string(kContinue), 0, nullptr});
  p.parser.body_limit(p.limit);
  phase_ = Phase::kBody;
  SetDeadline(p.start + options_.read_timeout - CoarseClock::now());
}

size_t Connection::BufferCap() const { return options_.max_header_bytes + kLineRoom; }

size_t Connection::TrailerBytes() const {
  size_t i = 0, bytes = 0;
  for (const auto& field : parsing_->parser.get()) {
    if (i++ >= parsing_->head_fields) bytes += field.name_string().size() + field.value().size();
  }
  return bytes;
}

void Connection::OnBodyDone() {
  Parsing& p = *parsing_;
  // Trailers count with the body too.
  if (p.counted + TrailerBytes() > p.limit) return Dispatch(true);
  p.request->SetBody(std::move(p.parser.get().body()), false);
  Dispatch(false);
}

void Connection::Dispatch(bool too_large) {
  std::shared_ptr<Request> request = std::move(parsing_->request);
  parsing_.reset();
  if (too_large) {
    request->SetBody("", true);
    in_.clear();  // the rest of the body is never read: the connection closes after the reply
  }
  phase_ = Phase::kHandler;
  ClearDeadline();
  {
    std::lock_guard lock(stop_mu_);
    stop_ = std::stop_source();
    request->stop = stop_.get_token();
  }
  // A body left unread leaves the connection out of step: close it after.
  bool keep = request->keep_alive && !too_large && !owner_->Draining();
  bool head = request->method == "HEAD";
  // Runs once Advance has armed the read that sees the client leave.
  pending_ = Pending{std::move(request), head, keep};
}

void Connection::Answer(std::string refusal) {
  parsing_.reset();
  in_.clear();
  phase_ = Phase::kLinger;
  out_.push_back({std::move(refusal), 0, nullptr});
  close_after_write_ = true;
}

void Connection::BeginLinger() {
  lingering_ = true;
  phase_ = Phase::kLinger;
  in_.clear();
  if (ssl_ != nullptr) {
    ClearTlsErrors();
    SSL_shutdown(ssl_);  // close_notify, as far as the socket takes it now
    ClearTlsErrors();
  }
  ::shutdown(socket_.fd, SHUT_WR);
  SetDeadline(kLinger);
}

// Reads and drops what a closing client still sends. False once waiting.
bool Connection::Discard() {
  char sink[4096];
  while (true) {
    ssize_t n = ::recv(socket_.fd, sink, sizeof sink, 0);
    if (n > 0) continue;
    if (n < 0 && WouldBlock(errno)) return false;
    Close();
    return false;
  }
}

Connection::Io Connection::ReadIn() {
  // Read into the thread's scratch space: a connection waiting for its next
  // request holds no buffer.
  thread_local char scratch[kReadChunk];
  size_t n = std::min(BufferCap() - in_.size(), kReadChunk);
  size_t got = 0;
  Io io = Io::kDone;
  if (ssl_ != nullptr) {
    ClearTlsErrors();
    socket_.emptied = false;
    if (SSL_read_ex(ssl_, scratch, n, &got) != 1) {
      io = IoAfterTls(SSL_get_error(ssl_, 0));
      ClearTlsErrors();
    }
  } else {
    ssize_t rc = ::recv(socket_.fd, scratch, n, 0);
    if (rc > 0) {
      got = size_t(rc);
    } else {
      io = rc < 0 && WouldBlock(errno) ? Io::kWouldBlock : Io::kEnd;
    }
  }
  in_.append(scratch, got);
  // A stream socket's read that brings less than it asked for emptied it;
  // bytes that come later make the loop call again. Through TLS, the
  // socket's own last read says so (a record read may stop short of what
  // the socket holds).
  drained_ = !peer_closed_ && (ssl_ != nullptr ? socket_.emptied : io == Io::kWouldBlock || got < n);
  return io;
}

Connection::Io Connection::WriteOut() {
  bool wrote = false;
  // Written as far as the socket takes: the wait for the peer starts, or
  // starts again after bytes it took.
  auto blocked = [&](Io io) {
    if (io == Io::kWouldBlock && (wrote || blocked_ns_ == kNoDeadline)) {
      blocked_ns_ = NowNs();
      blocked_queued_ = SendQueued();
      FollowStall();
    }
    return io;
  };
  while (!out_.empty()) {
    Out& o = out_.front();
    if (o.sent < o.bytes.size()) {
      const char* data = o.bytes.data() + o.sent;
      size_t left = o.bytes.size() - o.sent;
      if (ssl_ != nullptr) {
        ClearTlsErrors();
        size_t written = 0;
        if (SSL_write_ex(ssl_, data, left, &written) != 1) {
          Io io = IoAfterTls(SSL_get_error(ssl_, 0));
          ClearTlsErrors();
          return blocked(io);
        }
        o.sent += written;
      } else {
        ssize_t n = ::send(socket_.fd, data, left, MSG_NOSIGNAL);
        if (n < 0) return blocked(WouldBlock(errno) ? Io::kWouldBlock : Io::kEnd);
        o.sent += size_t(n);
      }
      wrote = true;
      continue;
    }
    auto done = std::move(o.done);
    out_.erase(out_.begin());
    if (done) done(true);
  }
  if (out_.capacity() > 4) std::vector<Out>().swap(out_);
  blocked_ns_ = kNoDeadline;
  return Io::kDone;
}

// Idle connections keep no record buffers (some 17 KiB each way): a home
// hub holds many of them, as apps keep connections open. One that came back
// within kKeepBuffers of its last reply is busy and keeps them, rather than
// freeing and allocating both on every request; should it fall silent, the
// owner's sweep takes them. The rest after the handshake does not count:
// the first request follows it at once.
void Connection::Rest() {
  const RestAfter after = std::exchange(rest_due_, RestAfter::kNothing);
  if (ssl_ == nullptr || !Resting()) return;
  if (after == RestAfter::kReply) {
    const int64_t now = CoarseClock::now().time_since_epoch().count();
    const int64_t last = std::exchange(last_reply_rest_ns_, now);
    if (last >= 0 && now - last < std::chrono::nanoseconds(kKeepBuffers).count()) {
      buffers_kept_ns_.store(now, std::memory_order_relaxed);
      return;
    }
  }
  SSL_free_buffers(ssl_);
  if (h2_) h2_->Rest();
  if (buffers_kept_ns_.load(std::memory_order_relaxed) != kNoDeadline) {
    buffers_kept_ns_.store(kNoDeadline, std::memory_order_relaxed);
  }
}

bool Connection::Resting() const {
  return phase_ == Phase::kHead && !parsing_ && in_.empty() && out_.empty() && !pending_ && !close_after_write_;
}

void Connection::ReleaseKeptBuffers(int64_t cutoff_ns) {
  int64_t kept = buffers_kept_ns_.load(std::memory_order_relaxed);
  // Once: a connection that rests again meanwhile has moved the time on.
  if (kept > cutoff_ns || !buffers_kept_ns_.compare_exchange_strong(kept, kNoDeadline, std::memory_order_relaxed)) {
    return;
  }
  loop_.Post([self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    if (self->ssl_ == nullptr || !self->Resting()) return;
    SSL_free_buffers(self->ssl_);
    if (self->h2_) self->h2_->Rest();
  });
}

void Connection::SetDeadline(std::chrono::nanoseconds after) {
  deadline_ns_.store((CoarseClock::now() + after).time_since_epoch().count(), std::memory_order_relaxed);
}

void Connection::ClearDeadline() { deadline_ns_.store(kNoDeadline, std::memory_order_relaxed); }

void Connection::Expire() {
  loop_.Post([self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    if (self->phase_ == Phase::kClosed) return;
    const int64_t now = NowNs();
    if (self->stall_deadline_ns_.load(std::memory_order_relaxed) <= now && !self->ExpireStalled(now)) return;
    // Unless it moved on meanwhile.
    if (self->deadline_ns_.load(std::memory_order_relaxed) > now) return;
    if (self->h2_ && self->h2_active_ && !self->lingering_) return self->ExpireH2();
    self->Close();
  });
}

// A reply may wait for its reader as long as a connection may wait for a
// request: a slow reader keeps it, one that takes nothing for the idle
// time-out (a TCP window held at zero, or an HTTP/2 window never given)
// holds its memory no longer.
void Connection::FollowStall() {
  const int64_t stall = std::chrono::nanoseconds(options_.idle_timeout).count();
  if (stall <= 0) return;
  int64_t at = blocked_ns_ == kNoDeadline ? kNoDeadline : blocked_ns_ + stall;
  if (h2_) at = std::min(at, h2_->StallDeadlineNs());
  if (at < stall_deadline_ns_.load(std::memory_order_relaxed)) stall_deadline_ns_.store(at, std::memory_order_relaxed);
}

bool Connection::ExpireStalled(int64_t now_ns) {
  const int64_t stall = std::chrono::nanoseconds(options_.idle_timeout).count();
  if (blocked_ns_ != kNoDeadline && blocked_ns_ + stall <= now_ns) {
    // The loop hears of room only once much of the socket's buffer is
    // free: a reader that reads slowly may have taken bytes meanwhile.
    const int queued = SendQueued();
    if (queued < 0 || queued >= blocked_queued_) {
      // The socket takes nothing: not even a GOAWAY would go out.
      Close();
      return false;
    }
    blocked_ns_ = now_ns;
    blocked_queued_ = queued;
  }
  stall_deadline_ns_.store(blocked_ns_ == kNoDeadline ? kNoDeadline : blocked_ns_ + stall, std::memory_order_relaxed);
  if (h2_) {
    if (!h2_->ExpireStalled(now_ns)) h2_ending_ = true;
    FollowStall();
    Advance();  // the resets, or GOAWAY, go out
  }
  return phase_ != Phase::kClosed;
}

int Connection::SendQueued() const {
  int queued = 0;
  return ::ioctl(socket_.fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  StopRequest();
  auto out = std::move(out_);
  for (auto& o : out) {
    if (o.done) o.done(false);
  }
  parsing_.reset();
  h2_.reset();  // its streams close; replies still queued fail
  std::string().swap(in_);
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // The socket goes now: the connection object may outlive the server in a
  // stream a handler still holds.
  if (key_ != 0) loop_.Remove(std::exchange(key_, 0), socket_.fd);
  ::close(std::exchange(socket_.fd, -1));
  owner_->Closed(*this);
}

bool Connection::StartH2() {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  if (std::string_view(reinterpret_cast<const char*>(proto), len) != "h2") return true;
  h2_ = H2Session::New(
      {
          .max_header_bytes = options_.max_header_bytes,
          .head_timeout_ns =
              std::chrono::nanoseconds(std::min(options_.read_header_timeout, options_.read_timeout)).count(),
          .read_timeout_ns = std::chrono::nanoseconds(options_.read_timeout).count(),
          .stall_timeout_ns = std::chrono::nanoseconds(options_.idle_timeout).count(),
          .remote = remote_,
          .client_key = client_key_,
          .prepare = [owner = owner_.get()](Request& r) { return owner->handler()->Prepare(r); },
      },
      NowNs());
  if (!h2_) {
    Close();
    return false;
  }
  speaks_h2_ = true;
  return true;
}

void Connection::ReceiveH2() {
  if (!h2_->Receive(in_, NowNs())) h2_ending_ = true;
  in_.clear();
  FollowH2(true);
  if (!h2_active_) {
    // Resting: hold no buffer, and let a PING or an acknowledgement not
    // bring the record buffers back for good.
    std::string().swap(in_);
    if (rest_due_ == RestAfter::kNothing) rest_due_ = RestAfter::kFrames;
  }
}

void Connection::ProduceH2() {
  if (owner_->Draining()) h2_->Drain();
  std::string frames;
  if (!h2_->Produce(frames, kH2Produce, NowNs())) {
    h2_ending_ = true;
    return;
  }
  if (!frames.empty()) out_.push_back({std::move(frames), 0, nullptr});
  FollowStall();
  FollowH2(false);
}

void Connection::FollowH2(bool received) {
  const bool active = h2_->Active();
  phase_ = active ? Phase::kHandler : Phase::kHead;
  // Streams being read change with what comes in; frames going out only
  // end streams read already. A stream reset meanwhile leaves an early
  // deadline, which Expire finds passed over nothing.
  if (active && (received || !h2_active_)) {
    const int64_t deadline = h2_->ReadDeadlineNs();
    deadline_ns_.store(deadline == INT64_MAX ? kNoDeadline : deadline, std::memory_order_relaxed);
  } else if (h2_active_) {
    // The last stream closed: the connection rests until the next.
    rest_due_ = RestAfter::kReply;
    if (options_.idle_timeout.count() > 0) {
      SetDeadline(options_.idle_timeout);
    } else {
      ClearDeadline();
    }
  }
  h2_active_ = active;
}

void Connection::ExpireH2() {
  if (!h2_->ExpireReading(NowNs())) return Close();
  Advance();
}

}  // namespace tavrel::httpserver
