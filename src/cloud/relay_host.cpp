#include "cloud/relay_host.h"

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/version.h"
#include "cloud/identity.h"

namespace tavrel::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kMaxRelayId = 128;
constexpr size_t kMaxPresence = 8;
// A session opening waits up to 1.5 s for candidates: a few threads keep a
// burst of offers moving. Requests are short; each queued message may hold up
// to 1 MiB, which the bounds keep to a few dozen MiB at most.
constexpr int kOfferThreads = 4;
constexpr int kRequestThreads = 2;
constexpr int kMaxQueuedRequests = 16;

json::Json ErrorObject(std::string_view code, std::string_view message) {
  json::Json e = {{"code", code}};
  if (!message.empty()) e["message"] = message;
  return e;
}

// Runs a hook or a task; its failure is logged rather than ending the
// connection (a cloud redelivering what a hook refuses would make the link
// flap) or escaping a thread (which would end the process).
template <typename F>
void Guarded(std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::Warn("tavrel: relay link: " + std::string(what) + " failed", {log::Err(e)});
  }
}

// Threads with a bound on the messages they hold, queued or running, so the
// reading task never waits and memory stays bounded.
class Lane {
 public:
  Lane(int threads, int limit) : threads_(threads), limit_(limit) {}

  // Runs task on a lane thread; false, with task dropped, when the lane is
  // full. what names the task in logs and must outlive the lane (a literal).
  template <typename F>
  bool TryPost(std::string_view what, F task) {
    if (held_.fetch_add(1) >= limit_) {
      held_.fetch_sub(1);
      return false;
    }
    asio::post(threads_, [this, what, task = std::move(task)]() mutable {
      Guarded(what, task);
      held_.fetch_sub(1);
    });
    return true;
  }
  void Join() { threads_.join(); }

 private:
  asio::thread_pool threads_;
  const int limit_;
  std::atomic<int> held_{0};
};

json::Json CameraList(const std::vector<RelayCamera>& cameras) {
  json::Json list = json::Json::array();
  for (const auto& c : cameras) {
    list.push_back({{"did", c.did}, {"name", c.name}, {"model", c.model}, {"online", c.online}});
  }
  return list;
}

}  // namespace

base::Millis RelayBackoff(int attempt) {
  int64_t seconds = int64_t{1} << std::min(std::max(attempt, 0), 6);
  return base::Millis(std::min<int64_t>(seconds, 30) * 1000);
}

struct RelayHost::Lanes {
  Lane offers{kOfferThreads, kMaxQueuedOffers};
  Lane requests{kRequestThreads, kMaxQueuedRequests};
};

// One websocket connection. Everything but Send and Close runs on the
// connection's own io_context, driven by the thread inside Serve, so the
// stream needs no lock; Send and Close post onto it.
class RelayHost::Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;

  // Queues one text message; dropped once the connection has ended.
  void Send(std::string text) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    asio::post(ioc_, [this, text = std::move(text)]() mutable { Enqueue(std::move(text)); });
  }

  // Ends the connection (stop, wake); safe from any thread, any time.
  void Close() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    asio::post(ioc_, [this] { End(); });
  }

  // Runs the connection to its end; returns the reason.
  std::string Run() {
    asio::co_spawn(ioc_, Main(), [this](std::exception_ptr ep) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          reason_ = e.what();
        }
      }
      End();
    });
    // A handler that throws ends the connection, never the thread; the loop
    // then runs the cancelled handlers out.
    for (;;) {
      try {
        ioc_.run();
        break;
      } catch (const std::exception& e) {
        if (reason_.empty()) reason_ = e.what();
        End();
      }
    }
    finished_.request_stop();  // already by End; stated because CloseAll relies on it
    return reason_.empty() ? "connection closed" : reason_;
  }

  RelaySend Sender() {
    return [self = shared_from_this()](const RelayRecord& r) { self->Send(DumpRelayRecord(r) + "\n"); };
  }

 protected:
  explicit Connection(RelayHost& host) : host_(host) {}

  virtual asio::awaitable<void> Open(const std::string& auth) = 0;
  virtual asio::awaitable<size_t> Read(beast::flat_buffer& buffer) = 0;
  virtual void Write(const std::string& text, std::function<void(beast::error_code)> done) = 0;
  virtual void Abort() = 0;

  asio::io_context ioc_;
  RelayHost& host_;

 private:
  asio::awaitable<void> Main() {
    if (ended_unlocked_) co_return;  // closed before it began (stop, wake)
    const Cloud& cloud = *host_.cloud_;
    std::string path = cloud.EscapedPath("/realtime/host");
    std::string auth = cloud.identity().AuthHeader("GET", path, host_.clock_.NowMs());
    Arm(handshake_timer_, host_.timings_.handshake);
    co_await Open(auth);
    handshake_timer_.cancel();
    if (ended_unlocked_) co_return;

    host_.connected_ = true;
    Tick(ping_timer_, host_.timings_.ping, [this] { Enqueue(R"({"type":"ping"})" "\n"); });

    beast::flat_buffer buffer;
    for (;;) {
      Arm(read_timer_, host_.timings_.silence);
      co_await Read(buffer);
      read_timer_.cancel();
      RelayRecord record = ParseRelayRecord(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      Dispatch(std::move(record));
    }
  }

  void Dispatch(RelayRecord r) {
    RelayHooks& hooks = host_.hooks_;
    if (r.type == "hello") {
      log::Info("tavrel: connected to cloud as host");
      if (hooks.local && !presence_started_) {
        presence_started_ = true;
        Presence();
        Tick(presence_timer_, host_.timings_.presence, [this] { Presence(); });
      }
    } else if (r.type == "offer") {
      if (hooks.sessions != nullptr) QueueOffer(std::move(r));
    } else if (r.type == "bye") {
      if (hooks.sessions != nullptr) Guarded("bye", [&] { hooks.sessions->Bye(r.session); });
    } else if (r.type == "rpc" || r.type == "relay") {
      QueueRequest(std::move(r));
    } else if (r.type == "grant" || r.type == "revoke") {
      if (hooks.grants) Guarded("grants hook", [&] { hooks.grants(r.type, r.share_id, r.blob); });
    }
  }

  // Work queued for this connection is skipped once it has ended: CloseAll
  // may have run, and nothing would close what the work opens.
  void QueueOffer(RelayRecord r) {
    const std::string session = r.session;
    bool queued = host_.lanes_->offers.TryPost(
        "offer", [s = host_.hooks_.sessions, r = std::move(r), send = Sender(), ended = finished_.get_token()] {
          if (!ended.stop_requested()) s->Offer(r, send, ended);
        });
    if (queued) return;
    RelayRecord busy;
    busy.type = "error";
    busy.session = session;
    busy.code = "busy";
    busy.message = "too many sessions, or session id reused";
    Enqueue(DumpRelayRecord(busy) + "\n");
  }

  void QueueRequest(RelayRecord r) {
    const bool rpc = r.type == "rpc";
    const std::string id = r.id;
    auto reply = [self = shared_from_this()](const json::Json& j) { self->Send(json::Dump(j) + "\n"); };
    bool queued = host_.lanes_->requests.TryPost(
        rpc ? "rpc" : "relay", [&host = host_, rpc, r = std::move(r), reply, ended = finished_.get_token()] {
          if (ended.stop_requested()) return;
          if (rpc) {
            host.HandleRpc(r, reply);
          } else {
            host.HandleRelay(r, reply);
          }
        });
    if (queued || (!rpc && (id.empty() || id.size() > kMaxRelayId))) return;
    json::Json busy = {{"type", rpc ? "rpc_result" : "relay_result"},
                       {"id", id},
                       {"error", ErrorObject("busy", "too many requests at once")}};
    Enqueue(json::Dump(busy) + "\n");
  }

  // Sends the hub's addresses when they differ from the last ones sent.
  void Presence() {
    std::vector<Endpoint> local;
    bool read = false;
    Guarded("addresses hook", [&] {
      local = host_.hooks_.local();
      read = true;
    });
    if (!read) return;
    if (local.size() > kMaxPresence) local.resize(kMaxPresence);
    if (sent_presence_ && *sent_presence_ == local) return;
    json::Json list = json::Json::array();
    for (const auto& e : local) list.push_back({{"ip", e.ip}, {"port", e.port}});
    Enqueue(json::Dump(json::Json{{"type", "presence"}, {"local", list}, {"version", kVersion}}) + "\n");
    sent_presence_ = std::move(local);
  }

  void Enqueue(std::string text) {
    if (ended_unlocked_) return;
    queue_.push_back(std::move(text));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    writing_ = true;
    Arm(write_timer_, host_.timings_.write);
    Write(queue_.front(), [this](beast::error_code ec) {
      write_timer_.cancel();
      queue_.pop_front();
      if (ec) {
        if (reason_.empty()) reason_ = "write: " + ec.message();
        End();
        return;
      }
      if (queue_.empty() || ended_unlocked_) {
        writing_ = false;
      } else {
        WriteNext();
      }
    });
  }

  // A deadline that aborts the socket when it passes.
  void Arm(asio::steady_timer& timer, std::chrono::milliseconds after) {
    if (ended_unlocked_) return;  // a timer armed after End would keep the loop alive
    timer.expires_after(after);
    timer.async_wait([this](beast::error_code ec) {
      if (!ec) {
        if (reason_.empty()) reason_ = "deadline passed";
        End();
      }
    });
  }

  template <typename F>
  void Tick(asio::steady_timer& timer, std::chrono::milliseconds every, F f) {
    if (ended_unlocked_) return;
    timer.expires_after(every);
    timer.async_wait([this, &timer, every, f](beast::error_code ec) {
      if (ec || ended_unlocked_) return;
      f();
      Tick(timer, every, f);
    });
  }

  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    // Idempotent: every call cancels whatever is pending now.
    ended_unlocked_ = true;
    finished_.request_stop();
    host_.connected_ = false;
    for (auto* t : {&handshake_timer_, &read_timer_, &write_timer_, &ping_timer_, &presence_timer_}) t->cancel();
    Abort();
  }

  std::mutex mu_;
  bool ended_ = false;           // guarded by mu_: refuses posts from other threads
  bool ended_unlocked_ = false;  // the same fact, read on the io thread
  std::stop_source finished_;    // the same fact for work queued on the lanes
  std::string reason_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool presence_started_ = false;
  std::optional<std::vector<Endpoint>> sent_presence_;
  asio::steady_timer handshake_timer_{ioc_};
  asio::steady_timer read_timer_{ioc_};
  asio::steady_timer write_timer_{ioc_};
  asio::steady_timer ping_timer_{ioc_};
  asio::steady_timer presence_timer_{ioc_};
};

namespace {

// The websocket over a plain or a TLS stream.
template <typename Ws>
class WsConnection final : public RelayHost::Connection {
 public:
  WsConnection(RelayHost& host, std::string host_name, std::string port, std::string path, ssl::context* tls)
      : Connection(host), host_name_(std::move(host_name)), port_(std::move(port)), path_(std::move(path)),
        ws_(Make(tls)) {}

 private:
  Ws Make(ssl::context* tls) {
    if constexpr (std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      return Ws(ioc_);
    } else {
      return Ws(ioc_, *tls);
    }
  }

  asio::awaitable<void> Open(const std::string& auth) override {
    auto endpoints = co_await resolver_.async_resolve(host_name_, port_, asio::use_awaitable);
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      auto& tls = ws_.next_layer();
      SSL_set_tlsext_host_name(tls.native_handle(), host_name_.c_str());
      tls.set_verify_callback(ssl::host_name_verification(host_name_));
      co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
    ws_.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
      req.set(beast::http::field::authorization, auth);
      req.set(beast::http::field::user_agent, std::string("tavrel/") + kVersion);
    }));
    ws_.read_message_max(kMaxMessage);
    websocket::response_type response;
    try {
      co_await ws_.async_handshake(response, host_name_, path_, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (response.result_int() != 0) {
        throw Error(fmt::format("{} (http {})", e.code().message(), response.result_int()));
      }
      throw;
    }
  }

  asio::awaitable<size_t> Read(beast::flat_buffer& buffer) override {
    co_return co_await ws_.async_read(buffer, asio::use_awaitable);
  }

  void Write(const std::string& text, std::function<void(beast::error_code)> done) override {
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
  }

  void Abort() override {
    resolver_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::string host_name_;
  std::string port_;
  std::string path_;
  tcp::resolver resolver_{ioc_};
  Ws ws_;
};

}  // namespace

RelayHost::RelayHost(std::shared_ptr<const Cloud> cloud, std::string owner_account_id, RelayHooks hooks,
                     base::Clock& clock, RelayTimings timings)
    : cloud_(std::move(cloud)),
      owner_account_id_(std::move(owner_account_id)),
      hooks_(std::move(hooks)),
      clock_(clock),
      timings_(timings),
      lanes_(std::make_unique<Lanes>()) {}

RelayHost::~RelayHost() {
  lanes_->offers.Join();
  lanes_->requests.Join();
}

std::string RelayHost::Serve(std::stop_token stop, std::stop_token wake) {
  const std::string origin = cloud_->Origin();
  auto url = boost::urls::parse_absolute_uri(origin);
  std::string host_name = url->host_name().empty() ? std::string(url->host_address()) : url->host_name();
  std::string port = url->has_port() ? std::string(url->port()) : (cloud_->Secure() ? "443" : "80");
  std::string path = cloud_->EscapedPath("/realtime/host");

  std::shared_ptr<Connection> conn;
  ssl::context tls(ssl::context::tls_client);
  if (cloud_->Secure()) {
    tls.set_default_verify_paths();
    if (!cloud_->options().ca_file.empty()) tls.load_verify_file(cloud_->options().ca_file);
    tls.set_verify_mode(ssl::verify_peer);
    conn = std::make_shared<WsConnection<websocket::stream<ssl::stream<beast::tcp_stream>>>>(*this, host_name, port,
                                                                                            path, &tls);
  } else {
    conn = std::make_shared<WsConnection<websocket::stream<beast::tcp_stream>>>(*this, host_name, port, path,
                                                                               nullptr);
  }
  std::stop_callback on_stop(stop, [conn] { conn->Close(); });
  std::stop_callback on_wake(wake, [conn] { conn->Close(); });
  return conn->Run();
}

void RelayHost::Run(std::stop_token stop) {
  int attempt = 0;
  for (;;) {
    const int64_t started_ms = clock_.NowMs();
    std::stop_token wake = hooks_.woken ? hooks_.woken() : std::stop_token();
    std::string reason;
    try {
      reason = Serve(stop, wake);
    } catch (const std::exception& e) {
      reason = e.what();  // setting up the connection failed (a CA file, an address): retried below
    }
    if (hooks_.sessions != nullptr) {
      const char* reason_to_close = stop.stop_requested() ? "shutdown" : "cloud_lost";
      Guarded("closing sessions", [&] { hooks_.sessions->CloseAll(reason_to_close); });
    }
    if (stop.stop_requested()) return;
    if (clock_.NowMs() - started_ms > timings_.stable.count()) attempt = 0;
    log::Warn("tavrel: cloud connection lost, reconnecting", {{"err", reason}, {"retry", attempt}});

    std::stop_source cut;
    std::stop_callback cut_on_stop(stop, [&cut] { cut.request_stop(); });
    std::stop_callback cut_on_wake(wake, [&cut] { cut.request_stop(); });
    if (!clock_.SleepFor(RelayBackoff(attempt), cut.get_token())) {
      if (stop.stop_requested()) return;
      attempt = -1;  // woken: the next attempt counts as the first
    }
    ++attempt;
  }
}

void RelayHost::HandleRpc(const RelayRecord& rpc, const std::function<void(const json::Json&)>& reply_with) {
  json::Json reply = {{"type", "rpc_result"}, {"id", rpc.id}};
  if (rpc.method != "cameras.list") {
    reply["error"] = ErrorObject("unknown_method", "unknown method " + rpc.method);
    reply_with(reply);
    return;
  }
  const std::string account = rpc.viewer ? rpc.viewer->account_id : "";
  try {
    std::vector<RelayCamera> cameras;
    // A request that names no viewer account gets nothing: only the owner
    // and known viewers may see cameras.
    if (!account.empty() && hooks_.cameras) {
      cameras = hooks_.cameras();
      if (account != owner_account_id_) {
        std::optional<std::vector<RelayCamera>> visible;
        if (hooks_.cameras_for) visible = hooks_.cameras_for(account);
        cameras = visible ? std::move(*visible) : std::vector<RelayCamera>{};
      }
    }
    reply["result"] = CameraList(cameras);
  } catch (const std::exception& e) {
    reply["error"] = IsSentinel(e, live::kErrNotLoggedIn)
                         ? ErrorObject("xiaomi_not_signed_in", "the mini PC is not signed in to Mi Home")
                         : ErrorObject("unavailable", "the camera list cannot be read right now");
  }
  reply_with(reply);
}

void RelayHost::HandleRelay(const RelayRecord& relay, const std::function<void(const json::Json&)>& reply_with) {
  if (relay.id.empty() || relay.id.size() > kMaxRelayId) return;
  json::Json reply = {{"type", "relay_result"}, {"id", relay.id}};
  try {
    if (!hooks_.relay) throw AccessError("not_found", "this mini PC takes no relayed messages");
    hooks_.relay({relay.account_id, relay.device_id, relay.msg, relay.sig});
    reply["ok"] = true;
  } catch (const AccessError& e) {
    reply["error"] = ErrorObject(e.code(), e.message());
  } catch (const std::exception&) {
    reply["error"] = ErrorObject("invalid_request", "the message was not taken");
  }
  reply_with(reply);
}

}  // namespace tavrel::cloud
