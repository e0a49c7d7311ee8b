#include "httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpserver/lan.h"
#include "httpserver/tls_context.h"
#include "httpserver/workers.h"

namespace tavrel::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::generic::stream_protocol::socket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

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

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the socket from any thread; the connection ends on its own.
  virtual void Abort() = 0;
  ConnectionInfo info;   // guarded by the server's lock
  bool active = false;   // a request is being served; guarded likewise
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(std::shared_ptr<const Handler> h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    if (options.tls) tls = std::make_unique<TlsContext>(*options.tls);
  }

  std::shared_ptr<const Handler> handler;
  ServerOptions options;
  std::unique_ptr<TlsContext> tls;
  asio::io_context io;
  Workers workers;
  std::optional<Acceptor> acceptor;  // used on io threads only

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<ConnBase*, std::shared_ptr<ConnBase>> conns;
  bool draining = false;
  bool closed = false;
  bool serving = false;

  void Add(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
  }
  void Remove(ConnBase* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  bool Draining() {
    std::lock_guard lock(mu);
    return draining;
  }
  // Marks c busy or idle; false when the server drains and c should end.
  bool SetActive(ConnBase& c, bool active) {
    std::lock_guard lock(mu);
    c.active = active;
    return !draining;
  }
  void CloseAcceptor() {
    asio::post(io, [self = shared_from_this()] {
      if (self->acceptor) {
        boost::system::error_code ec;
        self->acceptor->close(ec);
      }
    });
  }
  void AbortWhere(const std::function<bool(const ConnBase&)>& pick, size_t* count = nullptr) {
    std::vector<std::shared_ptr<ConnBase>> picked;
    {
      std::lock_guard lock(mu);
      for (auto& [p, c] : conns) {
        if (pick(*c)) picked.push_back(c);
      }
    }
    for (auto& c : picked) c->Abort();
    if (count != nullptr) *count = picked.size();
  }

  asio::awaitable<void> AcceptLoop(Listener::Filter filter, boost::system::error_code& failure);
  template <typename Stream>
  void Start(Socket socket);
};

namespace {

// One connection: reads requests one after the other, hands each to a
// handler thread and writes its reply. Runs on its own strand.
template <typename Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, Socket>;

  Conn(Server::Impl& server, Stream stream)
      : server_(server), stream_(std::move(stream)), timer_(stream_.get_executor()) {}

  void Abort() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  asio::awaitable<void> Run();
  auto executor() { return stream_.get_executor(); }

  // From the handler's thread, while Run waits for the handler.
  bool WriteFromHandler(std::string data) {
    std::promise<bool> done;
    auto result = done.get_future();
    asio::post(stream_.get_executor(), [&] {
      asio::async_write(stream_, asio::buffer(data),
                        [&](boost::system::error_code ec, size_t) { done.set_value(!ec); });
    });
    return result.get();
  }

 private:
  Socket& Lowest() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void CloseSocket() {
    boost::system::error_code ec;
    Lowest().shutdown(Socket::shutdown_both, ec);
    Lowest().close(ec);
    timer_.cancel();
  }

  // Closes the connection when d passes before the next ClearDeadline.
  void SetDeadline(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->CloseSocket();
    });
  }
  void SetDeadline(Clock::time_point at) {
    SetDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()));
  }
  void ClearDeadline() { timer_.cancel(); }

  asio::awaitable<void> Write(std::string data) {
    co_await asio::async_write(stream_, asio::buffer(data), use_awaitable);
  }

  template <typename F>
  asio::awaitable<void> OnHandlerThread(F& f);

  asio::awaitable<bool> ServeOne(bool first);

  Server::Impl& server_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
};

// The writer a handler gets: buffers the reply, or streams it in chunks
// once the handler flushes.
template <typename Stream>
class Writer : public ResponseWriter {
 public:
  Writer(Conn<Stream>& conn, bool head, bool close) : conn_(conn), head_request_(head), close_(close) {}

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
    if (out.empty()) return ok_;
    ok_ = ok_ && conn_.WriteFromHandler(std::move(out));
    return ok_;
  }

  // What is left to send once the handler returned.
  std::string Finish() {
    WriteHeader(200);
    if (streaming_) {
      if (!streams_body_) return "";
      std::string out = body_.empty() ? "" : Chunk(body_);
      return out + "0\r\n\r\n";
    }
    std::string framing;
    if (BodyAllowed(status_)) framing = "Content-Length: " + std::to_string(body_.size() + head_length_) + "\r\n";
    return Head(status_, headers_, framing, close_) + body_;
  }
  bool Sent() const { return status_ != 0; }
  bool ok() const { return ok_; }

 private:
  Conn<Stream>& conn_;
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

template <typename Stream>
template <typename F>
asio::awaitable<void> Conn<Stream>::OnHandlerThread(F& f) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(use_awaitable), void()>(
      [&](auto resume) {
        using Resume = decltype(resume);
        auto shared = std::make_shared<Resume>(std::move(resume));
        // Keeps the I/O threads running until the handler is back.
        auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(ex);
        server_.workers.Run([&f, shared, work, ex] {
          f();
          asio::post(ex, [shared, work]() mutable { std::move(*shared)(); });
        });
      },
      use_awaitable);
}

template <typename Stream>
asio::awaitable<bool> Conn<Stream>::ServeOne(bool first) {
  const ServerOptions& opt = server_.options;
  if (!first && buffer_.size() == 0) {
    // Between requests: wait for the next one's first bytes.
    if (opt.idle_timeout.count() > 0) SetDeadline(opt.idle_timeout);
    size_t n = co_await stream_.async_read_some(buffer_.prepare(4096), use_awaitable);
    buffer_.commit(n);
  }
  Clock::time_point start = Clock::now();
  SetDeadline(start + std::min(opt.read_header_timeout, opt.read_timeout));

  http::request_parser<http::string_body> parser;
  parser.header_limit(std::uint32_t(opt.max_header_bytes));
  parser.body_limit(boost::none);  // the route decides, once the head is read
  boost::system::error_code ec;
  co_await http::async_read_header(stream_, buffer_, parser, asio::redirect_error(use_awaitable, ec));
  if (ec == http::error::header_limit) {
    co_await Write("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_return false;
  }
  if (ec && ec.category() == make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    co_await Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_return false;
  }
  if (ec) co_return false;

  auto& head = parser.get();
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  for (const auto& field : head) request.headers.Add(field.name_string(), field.value());
  request.keep_alive = head.keep_alive();
  {
    std::lock_guard lock(server_.mu);
    request.remote = info.remote;
    request.client_key = info.client_key;
  }

  uint64_t limit = server_.handler->Prepare(request);
  bool too_large = false;
  std::string body;
  if (auto length = parser.content_length(); length && *length > limit) {
    too_large = true;
  } else if (!parser.is_done()) {
    if (EqualFold(request.headers.Value("Expect"), "100-continue")) {
      co_await Write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    parser.body_limit(limit);
    SetDeadline(start + opt.read_timeout);
    co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::body_limit) {
      too_large = true;
    } else if (ec) {
      co_return false;
    }
  }
  if (!too_large) body = std::move(parser.get().body());
  request.SetBody(std::move(body), too_large);
  ClearDeadline();

  // A body left unread leaves the connection out of step: close it after.
  bool keep = request.keep_alive && !too_large && server_.SetActive(*this, true);
  Writer<Stream> writer(*this, request.method == "HEAD", !keep);
  auto serve = [&] {
    try {
      server_.handler->Serve(writer, request);
    } catch (...) {
      if (!writer.Sent()) writer.WriteHeader(500);
    }
  };
  co_await OnHandlerThread(serve);
  if (!writer.ok()) co_return false;
  if (std::string rest = writer.Finish(); !rest.empty()) co_await Write(std::move(rest));
  co_return server_.SetActive(*this, false) && keep;
}

template <typename Stream>
asio::awaitable<void> Conn<Stream>::Run() {
  auto self = this->shared_from_this();
  try {
    if constexpr (kTls) {
      SetDeadline(server_.options.read_header_timeout);
      co_await stream_.async_handshake(asio::ssl::stream_base::server, use_awaitable);
      base::Bytes key = PeerEcPoint(stream_.native_handle());
      std::lock_guard lock(server_.mu);
      info.client_key = std::move(key);
    }
    for (bool first = true; co_await ServeOne(first); first = false) {
    }
  } catch (const std::exception&) {
    // The peer left, a time-out closed the socket, or the server closed it.
  }
  CloseSocket();
  server_.Remove(this);
}

}  // namespace

template <typename Stream>
void Server::Impl::Start(Socket socket) {
  std::shared_ptr<Conn<Stream>> conn;
  int fd = socket.native_handle();
  std::string remote = RemoteText(fd);
  if constexpr (std::is_same_v<Stream, Socket>) {
    conn = std::make_shared<Conn<Stream>>(*this, std::move(socket));
  } else {
    conn = std::make_shared<Conn<Stream>>(*this, Stream(std::move(socket), tls->ssl));
  }
  conn->info.remote = std::move(remote);
  Add(conn);
  asio::co_spawn(conn->executor(), conn->Run(), asio::detached);
}

asio::awaitable<void> Server::Impl::AcceptLoop(Listener::Filter filter, boost::system::error_code& failure) {
  auto backoff = std::chrono::milliseconds(5);
  asio::steady_timer pause(io);
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec == asio::error::connection_aborted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        // Out of descriptors or memory: wait for connections to end.
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      failure = ec;
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    int fd = socket.native_handle();
    if (filter && !filter(fd)) continue;  // the socket closes as it leaves scope
    if (Draining()) continue;
    if (socket.local_endpoint().protocol().family() != AF_UNIX) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (tls) {
      Start<asio::ssl::stream<Socket>>(std::move(socket));
    } else {
      Start<Socket>(std::move(socket));
    }
  }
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
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  asio::generic::stream_protocol protocol(ss.ss_family, ss.ss_family == AF_UNIX ? 0 : IPPROTO_TCP);
  Listener::Filter filter = listener.filter();
  boost::system::error_code failure;
  s.acceptor.emplace(s.io, protocol, listener.Release());
  asio::co_spawn(s.io, s.AcceptLoop(std::move(filter), failure), asio::detached);
  {
    // Close may have come between the check above and now.
    std::lock_guard lock(s.mu);
    if (s.closed) s.CloseAcceptor();
  }
  std::vector<std::thread> threads;
  for (int i = 1; i < s.options.io_threads; ++i) threads.emplace_back([&] { s.io.run(); });
  s.io.run();
  for (auto& t : threads) t.join();
  s.acceptor.reset();
  {
    std::lock_guard lock(s.mu);
    s.serving = false;
    s.closed = true;
  }
  s.cv.notify_all();
  if (failure) throw Error("http: accept: " + failure.message(), "net.OpError");
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.draining = true;
  }
  s.CloseAcceptor();
  s.AbortWhere([](const ConnBase& c) { return !c.active; });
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
  }
  s.CloseAcceptor();
  s.AbortWhere([](const ConnBase&) { return true; });
}

size_t Server::CloseConnections(const std::function<bool(const ConnectionInfo&)>& pick) {
  size_t count = 0;
  impl_->AbortWhere([&](const ConnBase& c) { return pick(c.info); }, &count);
  return count;
}

}  // namespace tavrel::httpserver
