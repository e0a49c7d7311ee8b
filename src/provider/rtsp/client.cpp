#include "provider/rtsp/client.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url.hpp>
#include <charconv>
#include <optional>

#include "base/ids.h"
#include "base/ip.h"
#include "provider/rtsp/auth.h"
#include "provider/rtsp/message.h"
#include "provider/rtsp/text.h"

namespace tavrel::provider::rtsp {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// "interleaved=2-3" or "server_port=5000-5001" out of a Transport header.
std::optional<std::pair<int, int>> TransportPair(std::string_view transport, std::string_view key) {
  size_t at = Lower(transport).find(std::string(key) + "=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view v = transport.substr(at + key.size() + 1);
  v = v.substr(0, v.find(';'));
  int a = 0, b = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
  if (ec != std::errc()) return std::nullopt;
  b = a + 1;
  if (p < v.data() + v.size() && *p == '-') std::from_chars(p + 1, v.data() + v.size(), b);
  return std::make_pair(a, b);
}

bool SafeUri(std::string_view uri) {
  for (char c : uri)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return !uri.empty();
}

struct UdpTrack {
  size_t media = 0;
  udp::socket rtp, rtcp;
  std::array<uint8_t, 65536> buf{};
  udp::endpoint from;
  explicit UdpTrack(asio::io_context& io) : rtp(io), rtcp(io) {}
};

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  std::string host, port, url;  // url without user info
  bool secure = false;
  Authenticator auth;

  asio::io_context io;
  asio::ssl::context tls_ctx{asio::ssl::context::tls_client};
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  tcp::endpoint remote;

  std::vector<uint8_t> in;  // bytes read and not yet parsed, from in_at on
  size_t in_at = 0;
  std::array<uint8_t, 64 * 1024> chunk{};

  std::atomic<bool> stop{false};
  bool closed = false;
  Clock::time_point deadline = Clock::time_point::max();  // of the setup calls
  long cseq = 0;
  std::string session;
  std::chrono::seconds session_timeout{60};
  bool get_parameter = false;  // the server lists GET_PARAMETER in Public
  std::string base;  // base URL of the described session
  Sdp sdp;
  std::vector<SdpMedia> chosen;
  std::vector<size_t> chosen_index;  // index in sdp.medias of each chosen media
  std::vector<int> channel_media;    // interleaved channel -> chosen media, -1 none
  std::vector<std::unique_ptr<UdpTrack>> udp_tracks;
  PacketFn on_packet;

  // Run state.
  std::optional<Error> failure;
  Clock::time_point last_data;
  asio::steady_timer keepalive{io}, watchdog{io};
  bool writing = false;

  Impl(std::string_view raw_url, ClientOptions o) : opts(std::move(o)), auth("", "") {
    auto parsed = boost::urls::parse_uri(raw_url);
    if (!parsed) throw Error("rtsp: bad URL");
    boost::urls::url u = *parsed;
    const std::string scheme = Lower(u.scheme());
    if ((scheme != "rtsp" && scheme != "rtsps") || u.host().empty()) throw Error("rtsp: bad URL");
    secure = scheme == "rtsps";
    host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_address() : std::string(u.host());
    port = u.has_port() ? std::string(u.port()) : (secure ? "322" : "554");
    if (u.has_port() && (u.port_number() == 0 || u.port().size() > 5)) throw Error("rtsp: bad URL");
    if (u.has_userinfo()) auth = Authenticator(u.user(), u.password());
    u.remove_userinfo();
    url = std::string(u.buffer());
    if (!SafeUri(url)) throw Error("rtsp: bad URL");
    tls_ctx.set_verify_mode(asio::ssl::verify_none);  // cameras present self-signed certificates
  }

  std::string Where() const { return base::JoinHostPort(host, std::stoi(port)); }  // port checked in the constructor

  tcp::socket& Lowest() { return tls ? tls->next_layer() : *plain; }

  void CloseAll() {
    boost::system::error_code ec;
    if (plain || tls) Lowest().close(ec);
    for (auto& t : udp_tracks) t->rtp.close(ec), t->rtcp.close(ec);
    keepalive.cancel();
    watchdog.cancel();
    closed = true;
  }

  // Runs the event loop until `done` or the deadline; on the deadline the
  // connection is closed and "<what>: timeout" thrown.
  void Await(const bool& done, std::string_view what) {
    io.restart();
    const auto until = std::min(Clock::now() + opts.timeout, deadline);
    while (!done && io.run_one_until(until) > 0) {
    }
    if (done) return;
    CloseAll();
    io.restart();
    io.run();  // let the cancelled operations finish
    if (stop) throw Error(kErrStopped);
    throw Error("rtsp: " + std::string(what) + " " + Where() + ": timeout");
  }

  void CheckStop() {
    if (stop) throw Error(kErrStopped);
  }

  // The addresses of host. An address needs no look-up: Asio would start a
  // thread for the event loop's resolver, kept as long as the loop, for
  // each client (every camera stream).
  tcp::resolver::results_type Resolve() {
    boost::system::error_code err;
    const asio::ip::address ip = asio::ip::make_address(host, err);
    uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!err && ec == std::errc() && end == port.data() + port.size())
      return tcp::resolver::results_type::create(tcp::endpoint(ip, number), host, port);
    bool done = false;
    tcp::resolver resolver(io);
    tcp::resolver::results_type results;
    resolver.async_resolve(host, port, [&](boost::system::error_code ec, tcp::resolver::results_type r) {
      err = ec, results = std::move(r), done = true;
    });
    Await(done, "look up");
    if (err) throw Error("rtsp: look up " + host + ": " + err.message());
    return results;
  }

  void Connect() {
    CheckStop();
    bool done = false;
    boost::system::error_code err;
    tcp::resolver::results_type results = Resolve();
    plain.emplace(io);
    done = false;
    asio::async_connect(*plain, results, [&](boost::system::error_code ec, const tcp::endpoint& ep) {
      err = ec, remote = ep, done = true;
    });
    Await(done, "connect");
    CheckStop();
    if (err) throw Error("rtsp: connect " + Where() + ": " + err.message());
    if (!secure) return;
    tls.emplace(std::move(*plain), tls_ctx);
    plain.reset();
    boost::system::error_code not_ip;
    asio::ip::make_address(host, not_ip);
    if (not_ip) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
    done = false;
    tls->async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) { err = ec, done = true; });
    Await(done, "TLS handshake");
    CheckStop();
    if (err) throw Error("rtsp: TLS handshake " + Where() + ": " + err.message());
  }

  template <class H>
  void AsyncWrite(std::shared_ptr<std::string> data, H&& handler) {
    auto buf = asio::buffer(*data);
    auto h = [data, handler = std::forward<H>(handler)](boost::system::error_code ec, size_t) { handler(ec); };
    if (tls)
      asio::async_write(*tls, buf, std::move(h));
    else
      asio::async_write(*plain, buf, std::move(h));
  }

  template <class H>
  void AsyncRead(H&& handler) {
    if (tls)
      tls->async_read_some(asio::buffer(chunk), std::forward<H>(handler));
    else
      plain->async_read_some(asio::buffer(chunk), std::forward<H>(handler));
  }

  void Append(size_t n) {
    if (in_at > 0 && in_at * 2 >= in.size()) {
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(in_at));
      in_at = 0;
    }
    in.insert(in.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    last_data = Clock::now();
  }

  void Deliver(const Interleaved& f) {
    if (f.channel >= channel_media.size() || channel_media[f.channel] < 0 || !on_packet) return;
    if (auto p = ParseRtp(f.data)) on_packet(static_cast<size_t>(channel_media[f.channel]), *p);
  }

  // Parses what is buffered: frames are delivered; the first message is
  // returned. Throws on bytes that cannot be framed.
  std::optional<Message> Drain() {
    while (true) {
      Item item = ParseItem(std::span(in).subspan(in_at));
      if (item.kind == Item::kNone) return std::nullopt;
      in_at += item.consumed;
      if (item.kind == Item::kInterleaved) {
        Deliver(item.frame);
        continue;
      }
      return std::move(item.message);
    }
  }

  Headers BaseHeaders(std::string_view method, std::string_view uri) {
    Headers h = {{"CSeq", std::to_string(++cseq)}, {"User-Agent", opts.user_agent}};
    std::string authorization = auth.Header(method, uri);
    if (!authorization.empty()) h.emplace_back("Authorization", std::move(authorization));
    if (!session.empty()) h.emplace_back("Session", session);
    return h;
  }

  // One request and its reply, answering one authentication challenge.
  Message Exchange(std::string_view method, const std::string& uri, const Headers& extra = {}) {
    if (!SafeUri(uri)) throw Error("rtsp: " + std::string(method) + ": bad control URL from the camera");
    for (int attempt = 0;; ++attempt) {
      CheckStop();
      Headers h = BaseHeaders(method, uri);
      h.insert(h.end(), extra.begin(), extra.end());
      const long want = cseq;
      bool done = false;
      boost::system::error_code err;
      AsyncWrite(std::make_shared<std::string>(FormatRequest(method, uri, h)),
                 [&](boost::system::error_code ec) { err = ec, done = true; });
      Await(done, method);
      if (err) throw Error("rtsp: " + std::string(method) + " " + Where() + ": " + err.message());
      Message reply = ReadReply(method, want);
      if (reply.status == 401 && attempt == 0 && auth.Accept(reply.Headers("WWW-Authenticate"))) continue;
      if (reply.status == 401)
        throw Error("rtsp: " + std::string(method) + ": 401 " + reply.reason +
                    (auth.HasCredentials() ? ": wrong user/pass" : ": user/pass required"));
      if (reply.status != 200)
        throw Error("rtsp: " + std::string(method) + ": " + std::to_string(reply.status) + " " + reply.reason);
      return reply;
    }
  }

  Message ReadReply(std::string_view method, long want) {
    while (true) {
      while (auto m = Drain()) {
        if (m->status != 0 && (m->CSeq() == want || m->CSeq() < 0)) return std::move(*m);
      }
      bool done = false;
      boost::system::error_code err;
      size_t n = 0;
      AsyncRead([&](boost::system::error_code ec, size_t got) { err = ec, n = got, done = true; });
      Await(done, method);
      CheckStop();
      if (err) throw Error("rtsp: " + std::string(method) + " " + Where() + ": " + err.message());
      Append(n);
    }
  }

  const std::vector<SdpMedia>& Describe() {
    Message reply = Exchange("DESCRIBE", url, {{"Accept", "application/sdp"}});
    sdp = ParseSdp(reply.body);
    base = reply.Header("Content-Base").value_or(reply.Header("Content-Location").value_or(url));
    chosen.clear();
    chosen_index.clear();
    for (size_t i = 0; i < sdp.medias.size(); ++i) {
      const std::string kind = "," + opts.media + ",";
      if (kind.find("," + sdp.medias[i].kind + ",") != std::string::npos && !sdp.medias[i].codecs.empty()) {
        chosen.push_back(sdp.medias[i]);
        chosen_index.push_back(i);
      }
    }
    if (auto pub = reply.Header("Public")) get_parameter = IContains(*pub, "GET_PARAMETER");
    return chosen;
  }

  void OpenUdp(UdpTrack& t) {
    // An even RTP port and the next one for RTCP.
    for (int attempt = 0; attempt < 32; ++attempt) {
      boost::system::error_code ec;
      t.rtp = udp::socket(io);
      t.rtcp = udp::socket(io);
      const auto any = remote.address().is_v6() ? udp::v6() : udp::v4();
      t.rtp.open(any, ec);
      if (!ec) t.rtp.bind(udp::endpoint(any, 0), ec);
      if (ec) throw Error("rtsp: UDP socket: " + ec.message());
      const uint16_t p = t.rtp.local_endpoint().port();
      if (p % 2 != 0 || p == 65535) continue;
      t.rtcp.open(any, ec);
      if (!ec) t.rtcp.bind(udp::endpoint(any, static_cast<uint16_t>(p + 1)), ec);
      if (!ec) return;
    }
    throw Error("rtsp: no UDP port pair free");
  }

  void Setup(size_t k) {
    const SdpMedia& m = chosen.at(k);
    std::string transport;
    UdpTrack* track = nullptr;
    if (opts.udp) {
      udp_tracks.push_back(std::make_unique<UdpTrack>(io));
      track = udp_tracks.back().get();
      track->media = k;
      OpenUdp(*track);
      const int p = track->rtp.local_endpoint().port();
      transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
    } else {
      transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * k) + "-" + std::to_string(2 * k + 1);
    }
    Message reply = Exchange("SETUP", ResolveControl(base, m.control), {{"Transport", transport}});
    if (session.empty()) {
      std::string s = reply.Header("Session").value_or("");
      size_t semi = s.find(';');
      session = std::string(Trim(s.substr(0, semi)));
      if (semi != std::string::npos) {
        if (auto t = TransportPair(s, "timeout"); t && t->first >= 2) session_timeout = std::chrono::seconds(t->first);
      }
      if (!SafeUri(session) || session.size() > 256) throw Error("rtsp: SETUP: bad session from the camera");
    }
    const std::string reply_transport = reply.Header("Transport").value_or("");
    if (opts.udp) {
      if (IContains(reply_transport, "/TCP")) throw Error("rtsp: SETUP: the camera refused RTP over UDP");
      return;
    }
    auto ch = TransportPair(reply_transport, "interleaved");
    if (!ch) ch = std::make_pair(static_cast<int>(2 * k), static_cast<int>(2 * k + 1));
    if (ch->first < 0 || ch->first > 255) throw Error("rtsp: SETUP: bad interleaved channel");
    if (channel_media.size() <= static_cast<size_t>(ch->first)) channel_media.resize(ch->first + 1, -1);
    channel_media[ch->first] = static_cast<int>(k);
  }

  void Play(const std::vector<size_t>& medias, PacketFn fn) {
    if (medias.empty()) throw Error("rtsp: no media to play");
    on_packet = std::move(fn);
    for (size_t k : medias) Setup(k);
    Exchange("PLAY", ResolveControl(base, sdp.control), {{"Range", "npt=0.000-"}});
  }

  // --- Run: reading media with keep-alive and an idle watchdog.

  void Fail(Error e) {
    if (!failure && !stop) failure = std::move(e);
    CloseAll();
  }

  void ReadLoop() {
    AsyncRead([this](boost::system::error_code ec, size_t n) {
      if (ec) return Fail(Error("rtsp: read " + Where() + ": " + ec.message()));
      Append(n);
      try {
        while (auto m = Drain()) {
          // Replies to keep-alives; a session the server no longer knows ends the run.
          if (m->status == 454 || m->status == 401) return Fail(Error("rtsp: keep-alive: " + std::to_string(m->status) + " " + m->reason));
        }
      } catch (const Error& e) {
        return Fail(e);
      }
      ReadLoop();
    });
  }

  void UdpLoop(UdpTrack& t) {
    t.rtp.async_receive_from(asio::buffer(t.buf), t.from, [this, &t](boost::system::error_code ec, size_t n) {
      if (ec) return Fail(Error("rtsp: UDP read: " + ec.message()));
      if (t.from.address() == remote.address()) {  // only the server's datagrams
        last_data = Clock::now();
        if (auto p = ParseRtp(std::span<const uint8_t>(t.buf.data(), n)); p && on_packet) on_packet(t.media, *p);
      }
      UdpLoop(t);
    });
  }

  void ArmKeepalive() {
    keepalive.expires_after(std::max<std::chrono::seconds>(session_timeout / 2, std::chrono::seconds(2)));
    keepalive.async_wait([this](boost::system::error_code ec) {
      if (ec || closed) return;
      if (!writing) {
        writing = true;
        const char* method = get_parameter ? "GET_PARAMETER" : "OPTIONS";
        const std::string uri = get_parameter ? ResolveControl(base, sdp.control) : url;
        AsyncWrite(std::make_shared<std::string>(FormatRequest(method, uri, BaseHeaders(method, uri))),
                   [this](boost::system::error_code ec) {
                     writing = false;
                     if (ec) Fail(Error("rtsp: keep-alive " + Where() + ": " + ec.message()));
                   });
      }
      ArmKeepalive();
    });
  }

  void ArmWatchdog() {
    watchdog.expires_after(std::chrono::seconds(1));
    watchdog.async_wait([this](boost::system::error_code ec) {
      if (ec || closed) return;
      if (Clock::now() - last_data > opts.idle_timeout)
        return Fail(Error("rtsp: no data from " + Where() + " for " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts.idle_timeout).count()) +
                          " s"));
      ArmWatchdog();
    });
  }

  void Run() {
    if (stop) return;
    if (closed) throw Error("rtsp: connection closed");
    io.restart();
    last_data = Clock::now();
    ReadLoop();
    for (auto& t : udp_tracks) UdpLoop(*t);
    ArmKeepalive();
    ArmWatchdog();
    io.run();
    if (failure) throw *failure;
  }

  // Called on the loop's thread through post: says goodbye when playing.
  void StopOnLoop() {
    if (closed) return;
    keepalive.cancel();
    watchdog.cancel();
    if (session.empty() || writing) return CloseAll();
    writing = true;
    const std::string uri = ResolveControl(base, sdp.control);
    auto guard = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(1));
    guard->async_wait([this](boost::system::error_code ec) {
      if (!ec) CloseAll();
    });
    AsyncWrite(std::make_shared<std::string>(FormatRequest("TEARDOWN", uri, BaseHeaders("TEARDOWN", uri))),
               [this, guard](boost::system::error_code) {
                 guard->cancel();
                 CloseAll();
               });
  }
};

Client::Client(std::string_view url, ClientOptions options) : impl_(std::make_unique<Impl>(url, std::move(options))) {}

Client::~Client() { impl_->CloseAll(); }

void Client::SetDeadline(std::chrono::steady_clock::time_point until) { impl_->deadline = until; }
void Client::Connect() { impl_->Connect(); }
const std::vector<SdpMedia>& Client::Describe() { return impl_->Describe(); }
void Client::Play(const std::vector<size_t>& medias, PacketFn on_packet) { impl_->Play(medias, std::move(on_packet)); }
void Client::Run() { impl_->Run(); }

void Client::Stop() {
  if (impl_->stop.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_.get()] { impl->StopOnLoop(); });
}

std::string Client::RemoteAddress() const { return impl_->Where(); }

}  // namespace tavrel::provider::rtsp
