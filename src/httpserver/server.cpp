#include "httpserver/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/cache_line.h"
#include "base/log.h"
#include "httpserver/coarse_clock.h"
#include "httpserver/connection.h"
#include "httpserver/event_loop.h"
#include "httpserver/held_threads.h"
#include "httpserver/heap_trim.h"
#include "httpserver/lan.h"
#include "httpserver/sweep.h"
#include "httpserver/tls_context.h"

namespace tavrel::httpserver {
namespace {

using Phase = Connection::Phase;
using StartThread = std::function<std::thread(std::function<void()>)>;
using Clock = std::chrono::steady_clock;

// How often the server looks for blocked handlers; connections past their
// deadline are looked for every SweepInterval.
constexpr auto kSweepTick = std::chrono::milliseconds(100);

// A handler that holds every thread of its event loop this long is taken
// for a blocking one, and the loop gets another thread, unless its threads
// only wait for a CPU. Quick handlers (most) thus run where their request
// was read, with no thread hand-over.
constexpr auto kBlockedAfter = std::chrono::milliseconds(50);

// Connections taken from the listening socket before the accepting
// thread sees to its other connections.
constexpr int kAcceptBurst = 64;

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

// Calls fn when its descriptor is ready.
struct OnReadyCall : EventLoop::Watcher {
  explicit OnReadyCall(std::function<void()> f) : fn(std::move(f)) {}
  void OnReady(uint32_t) override { fn(); }
  std::function<void()> fn;
};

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
      loops.push_back(std::make_unique<EventLoop>());
      threads_of.push_back(std::make_unique<Threads>(loops.back().get()));
    }
  }

  // ConnectionOwner
  const ServerOptions& options() const override { return options_; }
  const std::shared_ptr<const Handler>& handler() const override { return handler_; }
  TlsContext* tls() const override { return tls_.get(); }
  bool Draining() const override { return draining; }
  void RunHandler(EventLoop& loop, std::function<void()> task) override;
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
    const size_t slot = std::exchange(c.table_slot(), Connection::kNoSlot);
    if (slot == Connection::kNoSlot) return;
    if (!c.ip().empty()) {
      auto count = per_ip.find(c.ip());
      if (--count->second == 0) per_ip.erase(count);
    }
    // The last takes its place; c may end with its table entry.
    if (slot + 1 != conns.size()) {
      conns[slot] = std::move(conns.back());
      conns[slot]->table_slot() = slot;
    }
    conns.pop_back();
  }

  // Once nothing is accepted or open any more, lets the I/O threads end.
  void MaybeFinishLocked() {
    if (!draining || accepting || !conns.empty() || !serving) return;
    for (auto& loop : loops) loop->Stop();
  }

  void StopAcceptingLocked() {
    draining = true;
    if (accepting) {
      loops[0]->Post([self = shared_from_this()] {
        std::unique_lock lock(self->accept_mu);
        self->StoppedAccepting(lock);
      });
    }
    MaybeFinishLocked();
  }

  std::shared_ptr<Connection> VictimLocked() {
    std::shared_ptr<Connection> victim;
    std::tuple<int, size_t, uint64_t> best{};
    for (const auto& c : conns) {
      auto rank = EvictionRank(*c);
      if (!rank) continue;
      size_t from_ip = c->ip().empty() ? 0 : per_ip[c->ip()];
      // The busiest address gives first: a flood evicts its own.
      std::tuple<int, size_t, uint64_t> key{*rank, SIZE_MAX - from_ip, c->seq()};
      if (victim == nullptr || key < best) {
        victim = c;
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
      std::shared_ptr<Connection> victim = VictimLocked();
      if (victim == nullptr) return false;
      ForgetLocked(*victim);
      victim->Abort();
    }
    c->table_slot() = conns.size();
    conns.push_back(c);
    if (!c->ip().empty()) ++per_ip[c->ip()];
    return true;
  }

  // On loops[0]'s threads: takes the connections waiting, until accept
  // would block or fails.
  void Accept();
  // The back-off after running out of descriptors or memory is over.
  void ResumeAccepting();
  // On a thread of its own while serving: ends connections past their
  // deadline and adds threads where handlers block.
  void Watch(std::stop_token stop);
  // Closes the listening socket; lock holds accept_mu.
  void StoppedAccepting(std::unique_lock<std::mutex>& lock);
  void Accepted(int fd, EventLoop& loop);
  // Takes the listening socket and starts watching it; 0, or the errno
  // that stops it.
  int Listen(int fd);
  // graceful: as Connection::Abort.
  void AbortWhere(const std::function<bool(Connection&)>& pick, size_t* count = nullptr, bool graceful = false);

  std::shared_ptr<const Handler> handler_;
  ServerOptions options_;
  std::unique_ptr<TlsContext> tls_;
  StartThread start_thread;
  std::vector<std::unique_ptr<EventLoop>> loops;

  // Threads per event loop and how many of them run handlers; each loop's
  // own cache line, as every request of its threads writes here.
  struct alignas(base::kCacheLine) Threads {
    explicit Threads(EventLoop* l) : loop(l) {}
    EventLoop* const loop;
    std::atomic<size_t> running = 1;  // changed under threads_mu
    std::atomic<size_t> busy = 0;
    // CoarseClock ns since which every thread runs a handler; 0: not so.
    std::atomic<int64_t> saturated_since_ns = 0;
    std::vector<ThreadId> ids;  // of the threads running loop; under threads_mu
    // The watcher's: the hold it last looked at, and the threads then.
    int64_t looked_at_since_ns = 0;
    std::vector<ThreadSample> samples;
  };
  // Starts a thread for the loop of t when its handlers have held all its
  // threads for a while. On the watching thread.
  void AddThreadIfBlocked(Threads& t, int64_t now_ns);
  // Runs t's loop on the calling thread.
  void RunLoop(Threads& t);
  std::vector<std::unique_ptr<Threads>> threads_of;  // fixed at construction
  std::mutex threads_mu;  // guards handler_threads and each Threads' ids
  std::vector<std::thread> handler_threads;  // started for handlers, at most options_.handler_threads
  Listener::Filter filter;

  std::mutex accept_mu;  // guards what follows; taken before mu
  int listen_fd = -1;   // -1 once accepting stopped
  int backoff_fd = -1;  // a timerfd
  EventLoop::Key listen_key = 0, backoff_key = 0;
  std::shared_ptr<OnReadyCall> on_listen, on_backoff;
  bool backing_off = false;
  int failure = 0;  // errno that ended accepting
  size_t next_loop = 0;
  uint64_t next_seq = 0;
  std::chrono::milliseconds backoff{5};

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  // Open connections, in no order: the sweep walks them every
  // SweepInterval, and an array lets the memory fetch them all at once.
  std::vector<std::shared_ptr<Connection>> conns;
  std::unordered_map<std::string, size_t> per_ip;
  std::atomic<bool> draining = false;  // written under mu, read anywhere
  bool accepting = false;
  bool closed = false;
  bool serving = false;
};

void Server::Impl::Accept() {
  std::unique_lock lock(accept_mu);
  for (int taken = 0; listen_fd >= 0 && !backing_off; ++taken) {
    if (taken == kAcceptBurst) {
      // More may wait, and no new edge tells of them: go on after what
      // else the loop has queued.
      loops[0]->Post([this] { Accept(); });
      return;
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff = std::chrono::milliseconds(5);
      EventLoop& loop = *loops[next_loop];
      next_loop = (next_loop + 1) % loops.size();
      Accepted(fd, loop);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;  // the loop calls again when one comes
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory: wait for connections to end.
      itimerspec at{};
      at.it_value.tv_sec = backoff.count() / 1000;
      at.it_value.tv_nsec = backoff.count() % 1000 * 1'000'000;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      if (::timerfd_settime(backoff_fd, 0, &at, nullptr) == 0) {
        backing_off = true;
        return;
      }
      err = errno;
    }
    if (!draining) failure = err;
    return StoppedAccepting(lock);
  }
}

void Server::Impl::ResumeAccepting() {
  {
    std::lock_guard lock(accept_mu);
    uint64_t expirations;
    if (backoff_fd < 0 || ::read(backoff_fd, &expirations, sizeof expirations) != sizeof expirations) return;
    backing_off = false;
  }
  Accept();
}

void Server::Impl::StoppedAccepting(std::unique_lock<std::mutex>& accept_lock) {
  if (listen_fd < 0) return;
  loops[0]->Remove(listen_key, listen_fd);
  ::close(std::exchange(listen_fd, -1));
  loops[0]->Remove(backoff_key, backoff_fd);
  ::close(std::exchange(backoff_fd, -1));
  int err = failure;
  accept_lock.unlock();
  std::lock_guard lock(mu);
  accepting = false;
  if (err != 0) {
    draining = true;
    for (auto& c : conns) c->Abort();
  }
  MaybeFinishLocked();
}

void Server::Impl::RunHandler(EventLoop& loop, std::function<void()> task) {
  // Found through the loops, which no thread writes: every thread writes
  // its own Threads.
  size_t i = 0;
  while (loops[i].get() != &loop) ++i;
  Threads* t = threads_of[i].get();
  if (++t->busy >= t->running.load()) {
    int64_t none = 0;
    t->saturated_since_ns.compare_exchange_strong(none, CoarseClock::now().time_since_epoch().count());
  }
  task();
  if (--t->busy < t->running.load()) t->saturated_since_ns = 0;
}

void Server::Impl::AddThreadIfBlocked(Threads& t, int64_t now_ns) {
  int64_t since = t.saturated_since_ns.load();
  if (since == 0 || now_ns - since < std::chrono::nanoseconds(kBlockedAfter).count()) return;
  std::lock_guard lock(threads_mu);
  if (handler_threads.size() >= options_.handler_threads || t.ids.size() != t.running.load()) return;
  std::vector<ThreadSample> now;
  for (const ThreadId& id : t.ids) {
    auto sample = SampleThread(id);
    if (!sample) return;
    now.push_back(*sample);
  }
  if (t.saturated_since_ns.load() != since) return;  // a handler ended meanwhile
  if (t.looked_at_since_ns != since) t.samples.clear();
  bool helps = AnotherThreadHelps(t.samples, now);
  t.looked_at_since_ns = since;
  t.samples = std::move(now);
  if (!helps) return;
  try {
    handler_threads.push_back(start_thread([this, &t] { RunLoop(t); }));
    ++t.running;
    t.saturated_since_ns = 0;
  } catch (const std::exception& e) {
    log::Warn("http: cannot start a handler thread", {{"kind", KindOf(e)}});
  }
}

void Server::Impl::RunLoop(Threads& t) {
  {
    std::lock_guard lock(threads_mu);
    t.ids.push_back(ThisThread());
  }
  t.loop->Run();
}

void Server::Impl::Watch(std::stop_token stop) {
  HeapTrimmer trimmer;
  std::mutex wait_mu;
  std::condition_variable_any wake;
  std::unique_lock wait_lock(wait_mu);
  const int ticks_per_sweep = int(SweepInterval(options_) / kSweepTick);
  int until_sweep = ticks_per_sweep;
  while (true) {
    wake.wait_for(wait_lock, stop, kSweepTick, [] { return false; });
    if (stop.stop_requested()) return;
    int64_t now_ns = CoarseClock::now().time_since_epoch().count();
    for (auto& t : threads_of) AddThreadIfBlocked(*t, now_ns);
    if (--until_sweep > 0) continue;
    until_sweep = ticks_per_sweep;
    size_t open = 0;
    {
      std::lock_guard lock(mu);
      const int64_t keep_cutoff_ns = now_ns - std::chrono::nanoseconds(Connection::kKeepBuffers).count();
      for (auto& c : conns) {
        if (c->Expired(now_ns)) c->Expire();
        c->ReleaseBuffersKeptBefore(keep_cutoff_ns);
      }
      open = conns.size();
    }
    trimmer.Observe(open, Clock::now());  // outside the lock: trimming walks the whole heap
  }
}

void Server::Impl::Accepted(int fd, EventLoop& loop) {
  if (filter && !filter(fd)) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on Unix sockets
  auto ip = RemoteIp(fd);
  auto conn = std::make_shared<Connection>(shared_from_this(), loop, fd, ip ? ip->to_string() : "", RemoteText(fd),
                                           next_seq++);
  {
    std::lock_guard lock(mu);
    if (!AdmitLocked(conn)) return;  // the socket closes with conn
  }
  loop.Post([conn] { conn->Start(); });
}

void Server::Impl::AbortWhere(const std::function<bool(Connection&)>& pick, size_t* count, bool graceful) {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (auto& c : conns) {
    if (pick(*c)) {
      c->Abort(graceful);
      ++n;
    }
  }
  if (count != nullptr) *count = n;
}

int Server::Impl::Listen(int fd) {
  std::lock_guard lock(accept_mu);
  listen_fd = fd;
  backoff_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  on_listen = std::make_shared<OnReadyCall>([this] { Accept(); });
  on_backoff = std::make_shared<OnReadyCall>([this] { ResumeAccepting(); });
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && backoff_fd >= 0 &&
      (listen_key = loops[0]->Add(fd, on_listen)) != 0 && (backoff_key = loops[0]->Add(backoff_fd, on_backoff)) != 0) {
    return 0;
  }
  failure = errno;
  if (listen_key != 0) loops[0]->Remove(listen_key, fd);
  ::close(std::exchange(listen_fd, -1));
  if (backoff_fd >= 0) ::close(std::exchange(backoff_fd, -1));
  return failure;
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
    s.filter = listener.filter();
  }
  int err = s.Listen(listener.Release());
  {
    std::lock_guard lock(s.mu);
    s.accepting = err == 0;
    if (err != 0) s.draining = true;
  }
  // A client that goes while its reply is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  bool started = true;
  std::stop_source stop_watching;
  try {
    threads.push_back(s.start_thread([&s, stop = stop_watching.get_token()] { s.Watch(stop); }));
    for (size_t i = 1; i < s.loops.size(); ++i) {
      threads.push_back(s.start_thread([&s, &t = *s.threads_of[i]] { s.RunLoop(t); }));
    }
  } catch (const std::exception& e) {
    log::Error("http: cannot start a server thread", {{"kind", KindOf(e)}});
    started = false;
  }
  if (started) {
    s.loops[0]->Post([&s] {
      std::unique_lock lock(s.accept_mu);
      if (s.draining) return s.StoppedAccepting(lock);
      lock.unlock();
      s.Accept();
    });
  } else {
    {
      std::lock_guard lock(s.mu);
      s.closed = s.draining = true;
    }
    std::unique_lock lock(s.accept_mu);
    s.StoppedAccepting(lock);
  }
  {
    std::lock_guard lock(s.mu);
    s.MaybeFinishLocked();
  }
  s.RunLoop(*s.threads_of[0]);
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
  for (auto& loop : s.loops) loop->RunPosted();
  std::lock_guard lock(s.mu);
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
  // A handler may close its own caller's connections after its reply.
  impl_->AbortWhere([&](Connection& c) { return pick(c.info()); }, &count, true);
  return count;
}

}  // namespace tavrel::httpserver
