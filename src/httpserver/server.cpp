#include "httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpserver/lan.h"
#include "httpserver/tls_context.h"

namespace tavrel::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// How often the watcher looks for connections past their deadline at most;
// time-outs fire up to this much late.
constexpr auto kWatchTick = std::chrono::milliseconds(100);

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"' &&
           c != '/' && c != '[' && c != ']' && c != '{' && c != '}' && c != '=' && c != '?' && c != '@' &&
           c != '<' && c != '>' && c != '\\';
  });
}

// Framing is the server's: a handler cannot set these.
bool ServerField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string StatusLine(int status) {
  std::string reason(http::obsolete_reason(http::int_to_status(unsigned(status))));
  if (reason.empty() || reason.front() == '<') reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

std::string Head(int status, const Headers& headers, std::string_view framing, bool close) {
  std::string out = StatusLine(status);
  for (const auto& [name, value] : headers) {
    if (!ValidFieldName(name) || ServerField(name)) continue;
    out += name;
    out += ": ";
    for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
  out += framing;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string Chunk(std::string_view data) {
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, size_t(n));
  out += data;
  out += "\r\n";
  return out;
}

std::string RemoteText(int fd) {
  auto ip = RemoteIp(fd);
  if (!ip) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                                          : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return JoinHostPort(*ip, port);
}

// One connection as the server's lock sees it. The connection's own thread
// owns the socket; others only shut it down, which ends its blocking I/O.
struct ConnState {
  explicit ConnState(int f) : fd(f) {}
  const int fd;
  ConnectionInfo info;                      // guarded by the server's lock
  std::atomic<bool> active = false;         // a request is being served
  std::atomic<int64_t> deadline_ns = kNone; // steady-clock time; kNone: none
  static constexpr int64_t kNone = INT64_MAX;

  void SetDeadline(Clock::time_point at) { deadline_ns = at.time_since_epoch().count(); }
  void ClearDeadline() { deadline_ns = kNone; }
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(std::shared_ptr<const Handler> h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    if (options.tls) tls = std::make_unique<TlsContext>(*options.tls);
  }

  std::shared_ptr<const Handler> handler;
  ServerOptions options;
  std::unique_ptr<TlsContext> tls;
  asio::io_context io;  // only ties sockets to a context; never run

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns;
  int listen_fd = -1;
  std::atomic<bool> draining = false;  // written under mu, read anywhere
  bool closed = false;
  bool serving = false;

  bool Draining() const { return draining; }
  // Under mu: ends the blocking calls of whatever waits on these sockets.
  void StopAccepting() {
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  }
  void AbortWhere(const std::function<bool(const ConnState&)>& pick, size_t* count = nullptr) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& [p, c] : conns) {
      if (pick(*c)) {
        ::shutdown(c->fd, SHUT_RDWR);
        ++n;
      }
    }
    if (count != nullptr) *count = n;
  }
  void Watch(const std::stop_token& stop);
  void Accepted(int fd);
};

namespace {

template <typename Stream>
class Conn;

// The writer a handler gets: buffers the reply, or streams it in chunks
// once the handler flushes.
template <typename Stream>
class Writer : public ResponseWriter {
 public:
  Writer(Stream& stream, bool head, bool close) : stream_(stream), head_request_(head), close_(close) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    if (!BodyAllowed(status_)) return;
    if (head_request_) {
      head_length_ += data.size();  // a HEAD reply tells the length it would have
    } else {
      body_.append(data);
    }
  }
  bool Flush() override {
    WriteHeader(200);
    std::string out;
    if (!streaming_) {
      streaming_ = true;
      streams_body_ = !head_request_ && BodyAllowed(status_);
      out = Head(status_, headers_, streams_body_ ? "Transfer-Encoding: chunked\r\n" : "", close_);
    }
    if (streams_body_ && !body_.empty()) out += Chunk(body_);
    body_.clear();
    return Send(out);
  }

  // Sends what is left once the handler returned.
  bool Finish() {
    WriteHeader(200);
    if (streaming_) {
      if (!streams_body_) return ok_;
      std::string out = body_.empty() ? "" : Chunk(body_);
      return Send(out + "0\r\n\r\n");
    }
    std::string framing;
    if (BodyAllowed(status_)) framing = "Content-Length: " + std::to_string(body_.size() + head_length_) + "\r\n";
    return Send(Head(status_, headers_, framing, close_) + body_);
  }
  bool Sent() const { return status_ != 0; }

 private:
  bool Send(const std::string& data) {
    if (!ok_ || data.empty()) return ok_;
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(data), ec);
    ok_ = !ec;
    return ok_;
  }

  Stream& stream_;
  bool head_request_;
  bool close_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  size_t head_length_ = 0;
  bool streaming_ = false;
  bool streams_body_ = false;
  bool ok_ = true;
};

// Reads requests one after the other on its own thread, runs each handler
// on that thread and writes the reply. Time-outs shut the socket down
// through the server's watcher.
template <typename Stream>
class Conn {
 public:
  Conn(Server::Impl& server, ConnState& state, Stream& stream) : server_(server), state_(state), stream_(stream) {}

  void Run() {
    const ServerOptions& opt = server_.options;
    if constexpr (!std::is_same_v<Stream, Socket>) {
      state_.SetDeadline(Clock::now() + opt.read_header_timeout);
      boost::system::error_code ec;
      stream_.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      base::Bytes key = PeerEcPoint(stream_.native_handle());
      std::lock_guard lock(server_.mu);
      state_.info.client_key = std::move(key);
    }
    for (bool first = true; ServeOne(first); first = false) {
    }
  }

 private:
  bool Send(std::string_view data) {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(data), ec);
    return !ec;
  }

  bool ServeOne(bool first) {
    const ServerOptions& opt = server_.options;
    boost::system::error_code ec;
    if (!first && buffer_.size() == 0) {
      // Between requests: wait for the next one's first bytes.
      if (opt.idle_timeout.count() > 0) state_.SetDeadline(Clock::now() + opt.idle_timeout);
      size_t n = stream_.read_some(buffer_.prepare(4096), ec);
      if (ec) return false;
      buffer_.commit(n);
    }
    Clock::time_point start = Clock::now();
    state_.SetDeadline(start + std::min(opt.read_header_timeout, opt.read_timeout));

    http::request_parser<http::string_body> parser;
    parser.header_limit(std::uint32_t(opt.max_header_bytes));
    parser.body_limit(boost::none);  // the route decides, once the head is read
    http::read_header(stream_, buffer_, parser, ec);
    if (ec == http::error::header_limit) {
      Send("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    if (ec && ec.category() == make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    if (ec) return false;

    auto& head = parser.get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : head) request.headers.Add(field.name_string(), field.value());
    request.keep_alive = head.keep_alive();
    // Only this thread writes info, so it reads it without the lock.
    request.remote = state_.info.remote;
    request.client_key = state_.info.client_key;

    uint64_t limit = server_.handler->Prepare(request);
    bool too_large = false;
    std::string body;
    if (auto length = parser.content_length(); length && *length > limit) {
      too_large = true;
    } else if (!parser.is_done()) {
      if (EqualFold(request.headers.Value("Expect"), "100-continue") && !Send("HTTP/1.1 100 Continue\r\n\r\n")) {
        return false;
      }
      parser.body_limit(limit);
      state_.SetDeadline(start + opt.read_timeout);
      http::read(stream_, buffer_, parser, ec);
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        return false;
      }
    }
    if (!too_large) body = std::move(parser.get().body());
    request.SetBody(std::move(body), too_large);
    state_.ClearDeadline();

    // A body left unread leaves the connection out of step: close it after.
    state_.active = true;
    bool keep = request.keep_alive && !too_large && !server_.Draining();
    Writer<Stream> writer(stream_, request.method == "HEAD", !keep);
    try {
      server_.handler->Serve(writer, request);
    } catch (...) {
      if (!writer.Sent()) writer.WriteHeader(500);
    }
    bool sent = writer.Finish();
    state_.active = false;
    return sent && keep && !server_.Draining();
  }

  Server::Impl& server_;
  ConnState& state_;
  Stream& stream_;
  beast::flat_buffer buffer_;
};

void ServeConn(std::shared_ptr<Server::Impl> server, std::shared_ptr<ConnState> state) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(state->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  asio::generic::stream_protocol protocol(ss.ss_family, ss.ss_family == AF_UNIX ? 0 : IPPROTO_TCP);
  {
    Socket socket(server->io, protocol, state->fd);
    // Leaves the server's set before the socket closes, so nobody shuts down
    // a descriptor number that was reused.
    struct Leave {
      Server::Impl& s;
      ConnState* c;
      ~Leave() {
        std::lock_guard lock(s.mu);
        s.conns.erase(c);
        s.cv.notify_all();
      }
    } leave{*server, state.get()};
    try {
      if (server->tls) {
        asio::ssl::stream<Socket&> stream(socket, server->tls->ssl);
        Conn<asio::ssl::stream<Socket&>>(*server, *state, stream).Run();
      } else {
        Conn<Socket>(*server, *state, socket).Run();
      }
    } catch (const std::exception&) {
      // A broken connection ends here; nothing to tell.
    }
  }
}

}  // namespace

void Server::Impl::Watch(const std::stop_token& stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    int64_t now = Clock::now().time_since_epoch().count();
    for (auto& [p, c] : conns) {
      if (c->deadline_ns.load() <= now) {
        c->deadline_ns = ConnState::kNone;
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    std::condition_variable_any wake;
    wake.wait_for(lock, stop, kWatchTick, [] { return false; });
  }
}

void Server::Impl::Accepted(int fd) {
  auto state = std::make_shared<ConnState>(fd);
  state->info.remote = RemoteText(fd);
  {
    std::lock_guard lock(mu);
    if (conns.size() >= options.max_connections) {
      ::close(fd);
      return;
    }
    conns.emplace(state.get(), state);
  }
  std::thread(ServeConn, shared_from_this(), std::move(state)).detach();
}

Server::Server(std::shared_ptr<const Handler> handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

void Server::Serve(Listener listener) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || s.serving) return;
    s.serving = true;
    s.listen_fd = listener.Release();
  }
  Listener::Filter filter = listener.filter();
  std::jthread watcher([&s](std::stop_token stop) { s.Watch(stop); });
  int failure = 0;
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (s.Draining()) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      failure = err;
      break;
    }
    backoff = std::chrono::milliseconds(5);
    if ((filter && !filter(fd)) || s.Draining()) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on Unix sockets
    s.Accepted(fd);
  }
  std::unique_lock lock(s.mu);
  ::close(std::exchange(s.listen_fd, -1));
  s.closed = s.draining = true;
  if (failure != 0) {
    for (auto& [p, c] : s.conns) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Shutdown lets requests in flight finish; Close has cut them off.
  s.cv.wait(lock, [&] { return s.conns.empty(); });
  s.serving = false;
  s.cv.notify_all();
  lock.unlock();
  if (failure != 0) {
    throw Error("http: accept: " + std::system_category().message(failure), "net.OpError");
  }
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.draining = true;
    s.StopAccepting();
  }
  s.AbortWhere([](const ConnState& c) { return !c.active; });
  bool drained;
  {
    std::unique_lock lock(s.mu);
    drained = s.cv.wait_for(lock, grace, [&] { return s.conns.empty(); });
  }
  Close();
  return drained;
}

void Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.draining = true;
    s.StopAccepting();
  }
  s.AbortWhere([](const ConnState&) { return true; });
}

size_t Server::CloseConnections(const std::function<bool(const ConnectionInfo&)>& pick) {
  size_t count = 0;
  impl_->AbortWhere([&](const ConnState& c) { return pick(c.info); }, &count);
  return count;
}

}  // namespace tavrel::httpserver
