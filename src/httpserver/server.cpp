#include "httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <tuple>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "httpserver/connection.h"
#include "httpserver/heap_trim.h"
#include "httpserver/lan.h"
#include "httpserver/tls_context.h"

namespace tavrel::httpserver {
namespace {

namespace asio = boost::asio;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using Phase = Connection::Phase;
using StartThread = std::function<std::thread(std::function<void()>)>;
using Clock = std::chrono::steady_clock;

// How often the server looks for connections past their deadline and for
// blocked handlers; time-outs fire up to this much late. One sweep costs less
// than a timer per connection re-armed on every request.
constexpr auto kSweepTick = std::chrono::milliseconds(100);

// A handler that holds every thread of its I/O context this long is taken
// for a blocking one, and the context gets another thread. Quick handlers
// (most) thus run where their request was read, with no thread hand-over.
constexpr auto kBlockedAfter = std::chrono::milliseconds(50);

// I/O threads when the options leave it open: TLS work spreads over a few
// cores; more would only cost memory on a small hub.
constexpr size_t kMaxIoThreads = 4;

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

// How readily a connection gives its place to a new one: lower first;
// nothing for one whose request a handler serves.
std::optional<int> EvictionRank(const Connection& c) {
  switch (c.phase()) {
    case Phase::kHandshake:
    case Phase::kLinger:
      return 0;
    case Phase::kHead:
    case Phase::kBody:
      return c.authenticated() ? 1 : 0;
    case Phase::kHandler:
    case Phase::kClosed:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

struct Server::Impl : ConnectionOwner, std::enable_shared_from_this<Server::Impl> {
  Impl(std::shared_ptr<const Handler> h, ServerOptions o)
      : handler_(std::move(h)),
        options_(std::move(o)),
        start_thread(options_.start_thread ? options_.start_thread
                                           : [](std::function<void()> fn) { return std::thread(std::move(fn)); }) {
    if (options_.tls) tls_ = std::make_unique<TlsContext>(*options_.tls);
    size_t n = options_.io_threads;
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
    for (size_t i = 0; i < n; ++i) {
      ios.push_back(std::make_unique<asio::io_context>());
      threads_of.push_back(std::make_unique<Threads>(ios.back().get()));
    }
    strand.emplace(asio::make_strand(*ios[0]));
  }

  // ConnectionOwner
  const ServerOptions& options() const override { return options_; }
  const std::shared_ptr<const Handler>& handler() const override { return handler_; }
  TlsContext* tls() const override { return tls_.get(); }
  bool Draining() const override { return draining; }
  void RunHandler(asio::io_context& io, std::function<void()> task) override;
  void Authenticated(Connection& c, const base::Bytes& client_key) override {
    std::lock_guard lock(mu);
    c.info().client_key = client_key;
  }
  void Closed(Connection& c) override {
    std::lock_guard lock(mu);
    ForgetLocked(c);
    cv.notify_all();
    MaybeFinishLocked();
  }

  void ForgetLocked(Connection& c) {
    auto it = conns.find(&c);
    if (it == conns.end()) return;
    if (!c.ip().empty()) {
      auto count = per_ip.find(c.ip());
      if (--count->second == 0) per_ip.erase(count);
    }
    conns.erase(it);
  }

  // Once nothing is accepted or open any more, lets the I/O threads end.
  void MaybeFinishLocked() {
    if (draining && !accepting && conns.empty()) work.clear();
  }

  void StopAcceptingLocked() {
    draining = true;
    if (accepting) {
      asio::post(*strand, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->acceptor->close(ec);  // ends a pending accept, which then calls StoppedAccepting
        if (self->backoff_timer) self->backoff_timer->cancel();
      });
    }
    MaybeFinishLocked();
  }

  Connection* VictimLocked() {
    Connection* victim = nullptr;
    std::tuple<int, size_t, uint64_t> best{};
    for (auto& [p, c] : conns) {
      auto rank = EvictionRank(*c);
      if (!rank) continue;
      size_t from_ip = c->ip().empty() ? 0 : per_ip[c->ip()];
      // The busiest address gives first: a flood evicts its own.
      std::tuple<int, size_t, uint64_t> key{*rank, SIZE_MAX - from_ip, c->seq()};
      if (victim == nullptr || key < best) {
        victim = p;
        best = key;
      }
    }
    return victim;
  }

  // Takes a new connection into the table, making room when full.
  bool AdmitLocked(const std::shared_ptr<Connection>& c) {
    if (draining) return false;
    if (!c->ip().empty()) {
      auto it = per_ip.find(c->ip());
      if (it != per_ip.end() && it->second >= options_.max_connections_per_address) return false;
    }
    if (conns.size() >= options_.max_connections) {
      Connection* victim = VictimLocked();
      if (victim == nullptr) return false;
      auto keep = conns[victim];
      ForgetLocked(*victim);
      keep->Abort();
    }
    conns.emplace(c.get(), c);
    if (!c->ip().empty()) ++per_ip[c->ip()];
    return true;
  }

  // On ios[0]'s thread.
  void Accept();
  // On a thread of its own while serving: ends connections past their
  // deadline and adds threads where handlers block.
  void Watch(std::stop_token stop);
  void StoppedAccepting();
  void Accepted(Connection::Socket socket, asio::io_context& io);
  void AbortWhere(const std::function<bool(Connection&)>& pick, size_t* count = nullptr);

  std::shared_ptr<const Handler> handler_;
  ServerOptions options_;
  std::unique_ptr<TlsContext> tls_;
  StartThread start_thread;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Serialises the acceptor and its back-off on ios[0].
  std::optional<asio::strand<asio::io_context::executor_type>> strand;

  // Threads per I/O context and how many of them run handlers.
  struct Threads {
    explicit Threads(asio::io_context* i) : io(i) {}
    asio::io_context* const io;
    std::atomic<size_t> running = 1;  // changed under threads_mu
    std::atomic<size_t> busy = 0;
    // Steady-clock ns since which every thread runs a handler; 0: not so.
    std::atomic<int64_t> saturated_since_ns = 0;
  };
  // Starts a thread for the I/O of t when its handlers have held all its
  // threads for a while. On the watching thread.
  void AddThreadIfBlocked(Threads& t, int64_t now_ns);
  std::vector<std::unique_ptr<Threads>> threads_of;  // fixed at construction
  std::mutex threads_mu;  // guards handler_threads
  std::vector<std::thread> handler_threads;  // started for handlers, at most options_.handler_threads
  Listener::Filter filter;
  int failure = 0;            // errno that ended accepting; ios[0]'s thread
  size_t next_io = 0;         // ios[0]'s thread
  uint64_t next_seq = 0;      // ios[0]'s thread
  std::chrono::milliseconds backoff{5};  // ios[0]'s thread
  std::optional<asio::steady_timer> backoff_timer;  // ios[0]'s thread

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  std::unordered_map<std::string, size_t> per_ip;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<Acceptor> acceptor;  // used on ios[0]'s thread once serving
  std::atomic<bool> draining = false;  // written under mu, read anywhere
  bool accepting = false;
  bool closed = false;
  bool serving = false;
};

void Server::Impl::Accept() {
  asio::io_context& io = *ios[next_io];
  next_io = (next_io + 1) % ios.size();
  acceptor->async_accept(io, asio::bind_executor(*strand, [self = shared_from_this(), &io](
                                                               const boost::system::error_code& ec,
                                                               Connection::Socket socket) {
    Impl& s = *self;
    if (!ec) {
      s.backoff = std::chrono::milliseconds(5);
      s.Accepted(std::move(socket), io);
      return s.Accept();
    }
    int err = ec.value();
    if (ec != asio::error::operation_aborted && !s.draining) {
      if (err == EINTR || err == ECONNABORTED) return s.Accept();
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end.
        s.backoff_timer.emplace(*s.ios[0], s.backoff);
        s.backoff = std::min(s.backoff * 2, std::chrono::milliseconds(1000));
        s.backoff_timer->async_wait(asio::bind_executor(*s.strand, [self](const boost::system::error_code& e) {
          if (!e && !self->draining) return self->Accept();
          self->StoppedAccepting();
        }));
        return;
      }
      s.failure = err;
    }
    s.StoppedAccepting();
  }));
}

void Server::Impl::StoppedAccepting() {
  boost::system::error_code ignored;
  acceptor->close(ignored);
  std::lock_guard lock(mu);
  accepting = false;
  if (failure != 0) {
    draining = true;
    for (auto& [p, c] : conns) c->Abort();
  }
  MaybeFinishLocked();
}

void Server::Impl::RunHandler(asio::io_context& io, std::function<void()> task) {
  Threads* t = nullptr;
  for (auto& candidate : threads_of) {
    if (candidate->io == &io) t = candidate.get();
  }
  if (++t->busy >= t->running.load()) {
    int64_t none = 0;
    t->saturated_since_ns.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  }
  task();
  if (--t->busy < t->running.load()) t->saturated_since_ns = 0;
}

void Server::Impl::AddThreadIfBlocked(Threads& t, int64_t now_ns) {
  int64_t since = t.saturated_since_ns.load();
  if (since == 0 || now_ns - since < std::chrono::nanoseconds(kBlockedAfter).count()) return;
  std::lock_guard lock(threads_mu);
  if (handler_threads.size() >= options_.handler_threads) return;
  try {
    handler_threads.push_back(start_thread([io = t.io] { io->run(); }));
    ++t.running;
    t.saturated_since_ns = 0;
  } catch (const std::exception& e) {
    log::Warn("http: cannot start a handler thread", {{"kind", KindOf(e)}});
  }
}

void Server::Impl::Watch(std::stop_token stop) {
  HeapTrimmer trimmer;
  std::mutex wait_mu;
  std::condition_variable_any wake;
  std::unique_lock wait_lock(wait_mu);
  while (true) {
    wake.wait_for(wait_lock, stop, kSweepTick, [] { return false; });
    if (stop.stop_requested()) return;
    const auto now = Clock::now();
    int64_t now_ns = now.time_since_epoch().count();
    for (auto& t : threads_of) AddThreadIfBlocked(*t, now_ns);
    size_t open = 0;
    {
      std::lock_guard lock(mu);
      for (auto& [p, c] : conns) {
        if (c->Expired()) c->Expire();
      }
      open = conns.size();
    }
    trimmer.Observe(open, now);  // outside the lock: trimming walks the whole heap
  }
}

void Server::Impl::Accepted(Connection::Socket socket, asio::io_context& io) {
  int fd = socket.native_handle();
  if (filter && !filter(fd)) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on Unix sockets
  auto ip = RemoteIp(fd);
  auto conn = std::make_shared<Connection>(shared_from_this(), io, std::move(socket), ip ? ip->to_string() : "",
                                           RemoteText(fd), next_seq++);
  {
    std::lock_guard lock(mu);
    if (!AdmitLocked(conn)) return;  // the socket closes with conn
  }
  asio::post(io, [conn] { conn->Start(); });
}

void Server::Impl::AbortWhere(const std::function<bool(Connection&)>& pick, size_t* count) {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (auto& [p, c] : conns) {
    if (pick(*c)) {
      c->Abort();
      ++n;
    }
  }
  if (count != nullptr) *count = n;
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || s.serving) return;
    s.serving = true;
    int fd = listener.Release();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    asio::generic::stream_protocol protocol(ss.ss_family, ss.ss_family == AF_UNIX ? 0 : IPPROTO_TCP);
    s.acceptor.emplace(*s.ios[0]);
    boost::system::error_code ec;
    s.acceptor->assign(protocol, fd, ec);
    s.accepting = !ec;
    if (ec) {
      ::close(fd);
      s.failure = ec.value();
      s.draining = true;
    }
    s.filter = listener.filter();
    for (auto& io : s.ios) s.work.push_back(asio::make_work_guard(*io));
  }
  // A client that goes while its reply is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  bool started = true;
  std::stop_source stop_watching;
  try {
    threads.push_back(s.start_thread([&s, stop = stop_watching.get_token()] { s.Watch(stop); }));
    for (size_t i = 1; i < s.ios.size(); ++i) {
      threads.push_back(s.start_thread([io = s.ios[i].get()] { io->run(); }));
    }
  } catch (const std::exception& e) {
    log::Error("http: cannot start a server thread", {{"kind", KindOf(e)}});
    started = false;
  }
  if (started) {
    asio::post(*s.strand, [&s] {
      if (!s.accepting) return;
      if (s.draining) return s.StoppedAccepting();
      s.Accept();
    });
  } else {
    {
      std::lock_guard lock(s.mu);
      s.closed = s.draining = true;
    }
    if (s.accepting) s.StoppedAccepting();
  }
  {
    std::lock_guard lock(s.mu);
    s.MaybeFinishLocked();
  }
  s.ios[0]->run();
  stop_watching.request_stop();
  for (auto& t : threads) t.join();
  // Handler threads end with the I/O; one may still finish a handler (every
  // connection is closed: what it sends is refused).
  while (true) {
    std::vector<std::thread> more;
    {
      std::lock_guard lock(s.threads_mu);
      more.swap(s.handler_threads);
    }
    if (more.empty()) break;
    for (auto& t : more) t.join();
  }
  for (auto& io : s.ios) {
    io->restart();
    io->run();
  }
  std::lock_guard lock(s.mu);
  s.acceptor.reset();
  s.closed = s.draining = true;
  s.serving = false;
  s.cv.notify_all();
  if (!started) throw Error("http: cannot start a server thread");
  if (s.failure != 0) {
    throw Error("http: accept: " + std::system_category().message(s.failure), "net.OpError");
  }
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.StopAcceptingLocked();
  }
  s.AbortWhere([](Connection& c) {
    if (c.phase() != Phase::kHandler) return true;
    c.StopRequest();
    return false;
  });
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
    s.StopAcceptingLocked();
  }
  s.AbortWhere([](Connection&) { return true; });
}

size_t Server::CloseConnections(const std::function<bool(const ConnectionInfo&)>& pick) {
  size_t count = 0;
  impl_->AbortWhere([&](Connection& c) { return pick(c.info()); }, &count);
  return count;
}

}  // namespace tavrel::httpserver
