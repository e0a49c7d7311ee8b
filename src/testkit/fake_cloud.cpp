#include "testkit/fake_cloud.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/encoding.h"
#include "base/json.h"

namespace tavrel::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLabel = "tavrel-worker-auth-v1\n";

std::map<std::string, std::string> ParseAuth(std::string_view value) {
  std::map<std::string, std::string> out;
  constexpr std::string_view scheme = "TavRel-Worker ";
  if (value.substr(0, scheme.size()) != scheme) return out;
  value.remove_prefix(scheme.size());
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool VerifyEd25519(const std::array<uint8_t, 32>& key, std::string_view text, const base::Bytes& sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(text.data()),
                             text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string WorkerIdOf(const std::array<uint8_t, 32>& key) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  return base::HexEncode({digest, 16});
}

}  // namespace

struct FakeCloud::Impl {
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::string prefix;
  RawHandler raw;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<std::array<uint8_t, 32>> worker_key;
  std::set<std::string> nonces;
  std::map<std::string, std::tuple<int, std::string, std::string>> replies;
  std::vector<std::pair<std::string, std::pair<int, std::string>>> once;  // route pattern, answer; in order
  std::vector<CloudRequest> requests;
  int refuse_status = 0;
  int handshakes = 0;
  std::deque<std::string> from_host;
  std::function<void(std::string)> send_to_host;  // set while a websocket is open
  std::function<void()> drop_host;

  bool CheckAuth(std::string_view method, std::string_view target, std::string_view header) {
    auto fields = ParseAuth(header);
    std::lock_guard lock(mu);
    if (!worker_key || fields.size() != 4) return false;
    std::string path(target.substr(0, target.find('?')));
    if (fields["id"] != WorkerIdOf(*worker_key)) return false;
    int64_t ts = std::atoll(fields["ts"].c_str());
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (std::llabs(now - ts) > 300) return false;
    auto sig = base::Base64UrlDecode(fields["sig"]);
    if (!sig || fields["nonce"].size() != 22 || !nonces.insert(fields["nonce"]).second) return false;
    std::string text = std::string(kLabel) + fields["id"] + "\n" + fields["ts"] + "\n" + fields["nonce"] + "\n" +
                       std::string(method) + "\n" + path;
    return VerifyEd25519(*worker_key, text, *sig);
  }

  // A link request registers the key it carries before its header is checked.
  void MaybeRegister(std::string_view route, const std::string& body) {
    if (route != "POST /v1/workers/link") return;
    try {
      auto doc = json::Parse(body);
      auto key = base::Base64UrlDecode(doc.at("public_key").get<std::string>());
      if (!key || key->size() != 32) return;
      std::array<uint8_t, 32> k;
      std::copy(key->begin(), key->end(), k.begin());
      std::lock_guard lock(mu);
      worker_key = k;
      auto& reply = replies[std::string(route)];
      if (std::get<0>(reply) == 0) reply = {200, json::Dump(json::Json{{"worker_id", WorkerIdOf(k)}, {"account_id", "acct_owner"}}), "application/json"};
    } catch (const std::exception&) {
    }
  }

  template <typename Stream>
  asio::awaitable<void> ServeStream(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
      if (raw) {
        co_await ServeRaw(stream, req);
        if (!req.keep_alive()) co_return;
        continue;
      }
      std::string target(req.target());
      std::string path = target.substr(0, target.find('?'));
      std::string route_path = path.substr(0, prefix.size()) == prefix ? path.substr(prefix.size()) : path;
      std::string route = std::string(req.method_string()) + " " + route_path;
      MaybeRegister(route, req.body());
      bool ok = CheckAuth(req.method_string(), target, req[http::field::authorization]);
      CloudRequest rec{std::string(req.method_string()), target, std::string(req[http::field::authorization]),
                       std::nullopt, req.body(), ok};
      if (req.find(http::field::content_type) != req.end()) rec.content_type = std::string(req[http::field::content_type]);
      {
        std::lock_guard lock(mu);
        requests.push_back(rec);
      }
      cv.notify_all();

      if (websocket::is_upgrade(req) && route_path == "/v1/realtime/host") {
        int refuse;
        {
          std::lock_guard lock(mu);
          refuse = ok ? refuse_status : 401;
        }
        if (refuse == 0) {
          co_await ServeWebsocket(stream, std::move(req));
          co_return;
        }
        http::response<http::string_body> res{static_cast<http::status>(refuse), req.version()};
        res.body() = R"({"error":{"code":"refused","message":"refused"}})";
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
        co_return;
      }

      http::response<http::string_body> res;
      res.version(req.version());
      if (!ok) {
        res.result(401);
        res.body() = R"({"error":{"code":"unauthorized","message":"bad signature"}})";
      } else {
        std::lock_guard lock(mu);
        auto it = replies.find(route);
        auto [status, body, type] = it == replies.end() || std::get<0>(it->second) == 0
                                        ? std::tuple<int, std::string, std::string>{200, "{}", "application/json"}
                                        : it->second;
        for (auto q = once.begin(); q != once.end(); ++q) {
          const std::string& pattern = q->first;
          const bool match = pattern.ends_with('*') ? route.starts_with(pattern.substr(0, pattern.size() - 1))
                                                    : route == pattern;
          if (!match) continue;
          std::tie(status, body) = q->second;
          type = "application/json";
          once.erase(q);
          break;
        }
        res.result(status);
        res.body() = body;
        res.set(http::field::content_type, type);
        if (status >= 300 && status < 400) res.set(http::field::location, "https://elsewhere.invalid/");
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!req.keep_alive()) co_return;
    }
  }

  template <typename Stream>
  asio::awaitable<void> ServeRaw(Stream& stream, const http::request<http::string_body>& req) {
    RawRequest in{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    RawResponse out = raw(in);
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    for (const auto& [name, value] : out.headers) res.insert(name, value);
    res.body() = std::move(out.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
  }

  template <typename Stream>
  asio::awaitable<void> ServeWebsocket(Stream& stream, http::request<http::string_body> req) {
    websocket::stream<Stream&> ws(stream);
    co_await ws.async_accept(req, asio::use_awaitable);
    std::deque<std::string> out;
    bool writing = false;
    bool open = true;
    std::function<void()> write_next;
    write_next = [&] {
      if (out.empty() || !open) {
        writing = false;
        return;
      }
      writing = true;
      ws.text(true);
      ws.async_write(asio::buffer(out.front()), [&](beast::error_code ec, size_t) {
        out.pop_front();
        if (ec) {
          writing = false;
          return;
        }
        write_next();
      });
    };
    {
      std::lock_guard lock(mu);
      ++handshakes;
      send_to_host = [this, &out, &writing, &write_next](std::string text) {
        asio::post(ioc, [&, text = std::move(text)] {
          out.push_back(text);
          if (!writing) write_next();
        });
      };
      drop_host = [this, &ws] {
        asio::post(ioc, [&ws] { beast::get_lowest_layer(ws).close(); });
      };
    }
    cv.notify_all();
    beast::flat_buffer buffer;
    try {
      for (;;) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        {
          std::lock_guard lock(mu);
          from_host.push_back(beast::buffers_to_string(buffer.data()));
        }
        buffer.consume(buffer.size());
        cv.notify_all();
      }
    } catch (const std::exception&) {
    }
    open = false;
    {
      std::lock_guard lock(mu);
      send_to_host = nullptr;
      drop_host = nullptr;
    }
    // Let queued writes finish failing before the locals they use go away.
    beast::get_lowest_layer(ws).close();
    while (writing) {
      asio::steady_timer t(ioc, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> Session(tcp::socket socket) {
    try {
      if (tls) {
        ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await ServeStream(stream);
      } else {
        beast::tcp_stream stream(std::move(socket));
        co_await ServeStream(stream);
      }
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(ioc, Session(std::move(socket)), asio::detached);
    }
  }
};

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return "";
}

FakeCloud::FakeCloud(const TestCa* ca, RawHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->raw = std::move(handler);
  Start(ca);
}

FakeCloud::FakeCloud(const TestCa* ca, std::string prefix) : impl_(std::make_unique<Impl>()) {
  impl_->prefix = std::move(prefix);
  Start(ca);
}

void FakeCloud::Start(const TestCa* ca) {
  if (ca != nullptr) {
    IssuedCert cert = ca->Issue("127.0.0.1", {"localhost"}, {"127.0.0.1"});
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeCloud::~FakeCloud() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string FakeCloud::BaseUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->acceptor.local_endpoint().port()) + impl_->prefix;
}

void FakeCloud::SetWorkerKey(const std::array<uint8_t, 32>& public_key) {
  std::lock_guard lock(impl_->mu);
  impl_->worker_key = public_key;
}

void FakeCloud::Respond(const std::string& route, int status, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[route] = {status, std::move(body), std::move(content_type)};
}

void FakeCloud::RespondOnce(const std::string& route, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->once.push_back({route, {status, std::move(body)}});
}

std::vector<CloudRequest> FakeCloud::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<CloudRequest> FakeCloud::Requests(std::string_view method, std::string_view part) const {
  std::vector<CloudRequest> out;
  for (auto& r : Requests()) {
    if (r.method == method && r.target.find(part) != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

void FakeCloud::RefuseHandshake(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
}

int FakeCloud::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

bool FakeCloud::WaitForHandshakes(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->handshakes >= n && impl_->send_to_host; });
}

void FakeCloud::SendToHost(const std::string& text) {
  std::lock_guard lock(impl_->mu);
  if (impl_->send_to_host) impl_->send_to_host(text);
}

std::optional<std::string> FakeCloud::NextFromHost(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->from_host.empty(); })) return std::nullopt;
  std::string text = impl_->from_host.front();
  impl_->from_host.pop_front();
  return text;
}

void FakeCloud::DropHost() {
  std::lock_guard lock(impl_->mu);
  if (impl_->drop_host) impl_->drop_host();
}

std::optional<std::string> FakeCloud::TakeFromHost(const std::function<bool(const json::Json&)>& wanted,
                                                   std::chrono::milliseconds timeout) {
  auto matches = [&](const std::string& text) {
    try {
      return wanted(json::Parse(text));
    } catch (const std::exception&) {
      return false;
    }
  };
  std::unique_lock lock(impl_->mu);
  std::optional<std::string> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (auto it = impl_->from_host.begin(); it != impl_->from_host.end(); ++it) {
      if (matches(*it)) {
        found = *it;
        impl_->from_host.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> FakeCloud::WaitFromHost(const std::string& type, const std::string& session,
                                                   std::chrono::milliseconds timeout) {
  return TakeFromHost(
      [&](const json::Json& j) { return j.value("type", "") == type && j.value("session", "") == session; }, timeout);
}

std::optional<std::string> FakeCloud::ForwardOffer(const std::string& offer, std::chrono::milliseconds timeout) {
  const std::string session = json::Parse(offer).value("session", "");
  SendToHost(offer);
  return TakeFromHost(
      [&](const json::Json& j) {
        const std::string type = j.value("type", "");
        return j.value("session", "") == session && (type == "answer" || type == "error");
      },
      timeout);
}

bool FakeCloud::AnswerSigned(const std::string& session, const std::string& sdp, const std::string& sig) const {
  std::optional<std::array<uint8_t, 32>> key;
  {
    std::lock_guard lock(impl_->mu);
    key = impl_->worker_key;
  }
  auto raw = base::Base64UrlDecode(sig);
  if (!key || !raw) return false;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(sdp.data()), sdp.size(), digest);
  const std::string text = "tavrel-answer-v1\n" + session + "\n" + base::HexEncode(base::Bytes(digest, digest + sizeof digest));
  return VerifyEd25519(*key, text, *raw);
}

}  // namespace tavrel::testkit
