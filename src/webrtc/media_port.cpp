#include "webrtc/media_port.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "webrtc/media_port_addrs.h"
#include "webrtc/rtp_bytes.h"
#include "webrtc/udp_batch.h"

namespace tavrel::webrtc {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(20);
constexpr int64_t kScanEveryMs = 5000;
constexpr int kMissingScansToClose = 2;
constexpr size_t kMaxRoutes = 65536;
constexpr size_t kMaxTcpConnections = 1024;
constexpr int64_t kTcpUnroutedMs = 10'000;      // a connection must check within this
constexpr size_t kTcpWriteBuffer = 4 * 1024 * 1024;
constexpr size_t kTcpGatherBytes = 1024 * 1024;  // a keyframe's packets fit
constexpr int64_t kTransactionMs = 10'000;

asio::ip::address ToAsio(const TransportAddress& a) {
  if (!a.v6) return asio::ip::address_v4(asio::ip::address_v4::bytes_type{a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.begin(), a.ip.end(), b.begin());
  return asio::ip::address_v6(b);
}

template <typename Endpoint>
std::optional<TransportAddress> FromAsio(const Endpoint& e) {
  return TransportAddress::FromSockaddr(e.data());
}

bool AddressLess(const TransportAddress& a, const TransportAddress& b) {
  if (a.v6 != b.v6) return !a.v6;
  return a.ip < b.ip;
}

struct RouteKey {
  uint32_t local;
  TransportAddress remote;
  auto operator<=>(const RouteKey&) const = default;
};

// RFC 4571: a 16-bit length before every packet.
void AppendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> packet) {
  const size_t at = out.size();
  out.resize(at + 2 + packet.size());
  Put16(out.data() + at, static_cast<uint16_t>(packet.size()));
  std::copy(packet.begin(), packet.end(), out.begin() + static_cast<long>(at + 2));
}

}  // namespace

struct MediaPort::Impl {
  struct UdpSocket {
    uint32_t id;
    TransportAddress local;
    udp::socket socket;
    udp::endpoint from;
    std::array<uint8_t, 65536> buffer;
    int missing = 0;
    UdpSocket(asio::io_context& io) : socket(io) {}
  };
  struct TcpConn {
    uint32_t id;
    TransportAddress remote;
    tcp::socket socket;
    std::vector<uint8_t> in;
    std::array<uint8_t, 16384> buffer;
    std::deque<std::vector<uint8_t>> out;
    std::vector<asio::const_buffer> writing_buffers;  // what the write in progress sends
    size_t out_bytes = 0;
    bool writing = false;
    bool routed = false;
    int64_t accepted_ms = 0;
    explicit TcpConn(tcp::socket s) : socket(std::move(s)) {}
  };

  MediaPortOptions options;
  base::Clock& clock;
  std::shared_ptr<const DtlsCertificate> certificate;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::steady_timer ticker{io};
  std::optional<tcp::acceptor> acceptor;
  std::function<std::vector<TransportAddress>()> addresses;
  uint16_t port = 0;

  // The sockets Send looks up, as an immutable copy swapped whenever a
  // socket or connection comes or goes (rare), so sending never waits on
  // mu while the network thread scans, accepts or dispatches.
  struct UdpTarget {
    std::shared_ptr<const void> socket;  // keeps fd open
    int fd;
  };
  struct SendTable {
    std::map<uint32_t, UdpTarget> udp;
    std::map<uint32_t, std::shared_ptr<TcpConn>> tcp;
  };
  std::atomic<std::shared_ptr<const SendTable>> send_table{std::make_shared<const SendTable>()};

  mutable std::mutex mu;  // guards everything below
  std::map<uint32_t, std::shared_ptr<UdpSocket>> udp_sockets;
  std::map<uint32_t, std::shared_ptr<TcpConn>> tcp_conns;
  std::unordered_map<std::string, std::weak_ptr<MediaPortClient>> ufrags;
  std::map<RouteKey, std::weak_ptr<MediaPortClient>> routes;
  std::map<StunTransactionId, std::pair<std::weak_ptr<MediaPortClient>, int64_t>> transactions;
  uint32_t next_id = 1;
  int64_t scanned_ms = 0;
  bool scanned_once = false;

  std::thread thread;

  explicit Impl(MediaPortOptions o)
      : options(std::move(o)),
        clock(options.clock ? *options.clock : base::SystemClock()),
        certificate(options.certificate ? options.certificate : DtlsCertificate::Generate()),
        port(options.port) {
    addresses = options.addresses;
    if (!addresses) {
      // The filter's view of 172.16.0.0/12 is fixed at start-up.
      auto filter = std::make_shared<AddrFilter>(InterfaceAddrs());
      addresses = [filter] { return ServedAddrs(InterfaceAddrs(), *filter, false); };
    }
  }

  void PublishLocked() {
    SendTable table{.tcp = tcp_conns};
    for (const auto& [id, s] : udp_sockets) table.udp.emplace(id, UdpTarget{s, s->socket.native_handle()});
    send_table.store(std::make_shared<const SendTable>(std::move(table)), std::memory_order_release);
  }

  // Opens sockets for new addresses and closes those gone twice in a row.
  void ScanLocked(int64_t now_ms) {
    scanned_ms = now_ms;
    scanned_once = true;
    auto want = addresses();
    for (auto& [id, s] : udp_sockets) {
      bool present = std::find(want.begin(), want.end(), s->local) != want.end();
      s->missing = present ? 0 : s->missing + 1;
    }
    for (auto it = udp_sockets.begin(); it != udp_sockets.end();) {
      if (it->second->missing >= kMissingScansToClose) {
        auto s = it->second;
        asio::post(io, [s] {
          boost::system::error_code ec;
          s->socket.cancel(ec);
        });
        it = udp_sockets.erase(it);
      } else {
        ++it;
      }
    }
    for (auto address : want) {
      address.port = 0;
      bool have = std::any_of(udp_sockets.begin(), udp_sockets.end(),
                              [&](const auto& e) { return e.second->local == address; });
      if (have) continue;
      auto s = std::make_shared<UdpSocket>(io);
      boost::system::error_code ec;
      udp::endpoint ep(ToAsio(address), port);
      s->socket.open(ep.protocol(), ec);
      if (!ec && address.v6) s->socket.set_option(asio::ip::v6_only(true), ec);
      if (!ec) s->socket.bind(ep, ec);
      if (!ec) s->socket.non_blocking(true, ec);
      if (ec) {
        log::Debug("tavrel: media port socket not opened", {{"address", address.IpText()}, {"error", ec.message()}});
        continue;
      }
      if (port == 0) port = s->socket.local_endpoint().port();
      s->id = next_id++;
      s->local = address;
      udp_sockets[s->id] = s;
      asio::post(io, [this, s] { ReadUdp(s); });
    }
    PublishLocked();
  }

  void OpenTcp() {
    boost::system::error_code ec;
    tcp::acceptor a(io);
    tcp::endpoint ep(tcp::v6(), port);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      ec.clear();
      a = tcp::acceptor(io);
      ep = tcp::endpoint(tcp::v4(), port);
      a.open(ep.protocol(), ec);
    }
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log::Warn("tavrel: media port tcp listener not opened", {{"port", static_cast<int>(port)}, {"error", ec.message()}});
      return;
    }
    if (port == 0) port = a.local_endpoint().port();
    acceptor.emplace(std::move(a));
    Accept();
  }

  void Accept() {
    acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (!ec) {
        boost::system::error_code ignored;
        auto remote = socket.remote_endpoint(ignored);
        auto address = FromAsio(remote);
        socket.set_option(tcp::no_delay(true), ignored);
        std::shared_ptr<TcpConn> c;
        {
          std::lock_guard lock(mu);
          if (address && !ignored && tcp_conns.size() < kMaxTcpConnections) {
            c = std::make_shared<TcpConn>(std::move(socket));
            c->id = next_id++;
            c->remote = *address;
            c->accepted_ms = clock.NowMs();
            tcp_conns[c->id] = c;
            PublishLocked();
          }
        }
        if (c) ReadTcp(c);
      }
      Accept();
    });
  }

  void ReadUdp(const std::shared_ptr<UdpSocket>& s) {
    s->socket.async_receive_from(asio::buffer(s->buffer), s->from, [this, s](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted || !s->socket.is_open()) return;
      if (!ec) {
        if (auto remote = FromAsio(s->from)) {
          Dispatch({{s->id, IceCandidateType::kHost, IceProtocol::kUdp}, *remote}, {s->buffer.data(), n});
        }
      }
      ReadUdp(s);
    });
  }

  void ReadTcp(const std::shared_ptr<TcpConn>& c) {
    c->socket.async_read_some(asio::buffer(c->buffer), [this, c](boost::system::error_code ec, size_t n) {
      if (ec) return CloseTcp(c);
      c->in.insert(c->in.end(), c->buffer.begin(), c->buffer.begin() + static_cast<long>(n));
      // RFC 4571: a 16-bit length before every packet.
      size_t pos = 0;
      while (c->in.size() - pos >= 2) {
        const size_t len = Get16(c->in.data() + pos);
        if (c->in.size() - pos - 2 < len) break;
        IceTuple tuple{{c->id, IceCandidateType::kHost, IceProtocol::kTcp}, c->remote};
        Dispatch(tuple, {c->in.data() + pos + 2, len});
        pos += 2 + len;
      }
      c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(pos));
      ReadTcp(c);
    });
  }

  void CloseTcp(const std::shared_ptr<TcpConn>& c) {
    boost::system::error_code ignored;
    c->socket.close(ignored);
    std::lock_guard lock(mu);
    if (tcp_conns.erase(c->id) != 0) PublishLocked();
    std::erase_if(routes, [&](const auto& e) { return e.first.local == c->id; });
  }

  void Dispatch(const IceTuple& tuple, std::span<const uint8_t> bytes) {
    RouteKey key{tuple.local.id, tuple.remote};
    std::shared_ptr<MediaPortClient> client;
    {
      std::lock_guard lock(mu);
      if (auto it = routes.find(key); it != routes.end()) {
        client = it->second.lock();
        if (!client) routes.erase(it);
      }
    }
    if (client) return client->OnPacket(tuple, bytes);
    if (!StunMessage::LooksLikeStun(bytes)) return;
    auto message = StunMessage::Parse(bytes);
    if (!message || message->method() != StunMethod::kBinding) return;
    if (message->message_class() == StunClass::kRequest) {
      auto username = message->Text(stun_attr::kUsername);
      if (!username) return;
      std::string ufrag(username->substr(0, username->find(':')));
      {
        std::lock_guard lock(mu);
        if (auto it = ufrags.find(ufrag); it != ufrags.end()) client = it->second.lock();
      }
      if (!client || !client->Authenticates(*message)) return;
      {
        std::lock_guard lock(mu);
        if (routes.size() >= kMaxRoutes) return;
        routes[key] = client;
        if (auto it = tcp_conns.find(tuple.local.id); it != tcp_conns.end()) it->second->routed = true;
      }
      return client->OnPacket(tuple, bytes);
    }
    if (message->message_class() == StunClass::kSuccess || message->message_class() == StunClass::kError) {
      {
        std::lock_guard lock(mu);
        if (auto it = transactions.find(message->transaction_id()); it != transactions.end()) {
          client = it->second.first.lock();
          transactions.erase(it);
        }
      }
      if (client) client->OnPacket(tuple, bytes);
    }
  }

  void Tick() {
    ticker.expires_after(kTickPeriod);
    ticker.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      int64_t now = clock.NowMs();
      std::vector<std::shared_ptr<MediaPortClient>> clients;
      std::vector<std::shared_ptr<TcpConn>> stale;
      {
        std::lock_guard lock(mu);
        for (auto it = ufrags.begin(); it != ufrags.end();) {
          if (auto c = it->second.lock()) {
            if (std::find(clients.begin(), clients.end(), c) == clients.end()) clients.push_back(std::move(c));
            ++it;
          } else {
            it = ufrags.erase(it);
          }
        }
        std::erase_if(transactions, [&](const auto& e) { return now - e.second.second > kTransactionMs; });
        for (auto& [id, c] : tcp_conns) {
          if (!c->routed && now - c->accepted_ms > kTcpUnroutedMs) stale.push_back(c);
        }
      }
      for (auto& c : stale) CloseTcp(c);
      for (auto& c : clients) c->OnTick(now);
      Tick();
    });
  }

  // Everything queued goes out in one gathered write; asio completes a
  // partial write by writing the rest, in order, before the next.
  void WriteTcp(const std::shared_ptr<TcpConn>& c) {
    if (c->writing || c->out.empty()) return;
    c->writing = true;
    c->writing_buffers.clear();
    for (const auto& b : c->out) c->writing_buffers.push_back(asio::buffer(b));
    // Up to the whole buffer per system call, not asio's default 64 KiB.
    auto per_call = [](const boost::system::error_code& ec, size_t) { return ec ? size_t{0} : kTcpWriteBuffer; };
    auto done = [this, c, n = c->out.size()](boost::system::error_code ec, size_t) {
      c->writing = false;
      if (ec) return CloseTcp(c);
      for (size_t i = 0; i < n; ++i) {
        c->out_bytes -= c->out.front().size();
        c->out.pop_front();
      }
      WriteTcp(c);
    };
    asio::async_write(c->socket, c->writing_buffers, per_call, std::move(done));
  }

  // Hands whole RFC 4571 frames to the connection's writer on the network
  // thread; they are dropped together when the connection already holds
  // kTcpWriteBuffer unsent bytes (the viewer cannot keep up).
  void QueueTcp(std::shared_ptr<TcpConn> c, std::vector<uint8_t> frames) {
    asio::post(io, [this, c = std::move(c), frames = std::move(frames)]() mutable {
      if (c->out_bytes + frames.size() > kTcpWriteBuffer) return;
      c->out_bytes += frames.size();
      c->out.push_back(std::move(frames));
      WriteTcp(c);
    });
  }

  // The send table a thread holds inside a SendBatchScope, loaded at its
  // first send on the port: lanes fanning a frame out to many viewers
  // would otherwise all bump the table's shared count for every packet.
  struct HeldTable {
    const Impl* port;
    std::shared_ptr<const SendTable> table;
  };
  static std::vector<HeldTable>& ThreadHeldTables() {
    thread_local std::vector<HeldTable> held;
    return held;
  }
  // The table a send reads: inside a scope the one held, else the current
  // one, kept alive by `own`.
  const SendTable& TableForSend(std::shared_ptr<const SendTable>& own);

  // The frames one sending thread gathered for one connection inside a
  // SendBatchScope: they reach the network thread as one buffer.
  struct TcpGather {
    Impl* port;
    std::shared_ptr<TcpConn> conn;
    std::vector<uint8_t> frames;
  };
  static std::vector<TcpGather>& ThreadTcpGathers() {
    thread_local std::vector<TcpGather> gathers;
    return gathers;
  }
};

MediaPort::MediaPort(MediaPortOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.ScanLocked(m.clock.NowMs());
  }
  if (m.options.tcp) m.OpenTcp();
  m.Tick();
  m.thread = std::thread([&m] { m.io.run(); });
}

MediaPort::~MediaPort() {
  Impl& m = *impl_;
  asio::post(m.io, [&m] {
    boost::system::error_code ignored;
    m.ticker.cancel();
    if (m.acceptor) m.acceptor->close(ignored);
    std::lock_guard lock(m.mu);
    for (auto& [id, s] : m.udp_sockets) s->socket.close(ignored);
    for (auto& [id, c] : m.tcp_conns) c->socket.close(ignored);
  });
  m.work.reset();
  m.io.stop();
  if (m.thread.joinable()) m.thread.join();
}

uint16_t MediaPort::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::vector<TransportAddress> MediaPort::Addrs() const {
  std::vector<TransportAddress> out;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, s] : impl_->udp_sockets) out.push_back(s->local);
  }
  std::sort(out.begin(), out.end(), AddressLess);
  return out;
}

std::vector<IceCandidate> MediaPort::HostCandidates() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  int64_t now = m.clock.NowMs();
  if (now - m.scanned_ms >= kScanEveryMs) m.ScanLocked(now);
  std::vector<IceCandidate> out;
  std::vector<TransportAddress> addrs;
  for (const auto& [id, s] : m.udp_sockets) addrs.push_back(s->local);
  std::sort(addrs.begin(), addrs.end(), AddressLess);
  uint16_t n = 0;
  for (const auto& a : addrs) {
    IceCandidate c;
    c.foundation = std::to_string(1 + n);
    c.protocol = IceProtocol::kUdp;
    c.priority = IceCandidatePriority(IceCandidateType::kHost, static_cast<uint16_t>(0xFFFF - n));
    c.host = a.IpText();
    c.port = m.port;
    out.push_back(c);
    if (m.acceptor) {
      IceCandidate t = c;
      t.foundation = std::to_string(101 + n);
      t.protocol = IceProtocol::kTcp;
      t.priority = IceCandidatePriority(IceCandidateType::kHost, static_cast<uint16_t>(0x5FFF - n));
      t.tcp_type = "passive";
      out.push_back(t);
    }
    ++n;
  }
  return out;
}

std::optional<IceLocal> MediaPort::UdpLocal(const TransportAddress& address) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, s] : impl_->udp_sockets) {
    if (s->local.ip == address.ip && s->local.v6 == address.v6) return IceLocal{id, IceCandidateType::kHost, IceProtocol::kUdp};
  }
  return std::nullopt;
}

base::Clock& MediaPort::clock() const { return impl_->clock; }
const std::shared_ptr<const DtlsCertificate>& MediaPort::certificate() const { return impl_->certificate; }
const std::vector<SrtpProfile>& MediaPort::srtp_profiles() const { return impl_->options.srtp_profiles; }
asio::io_context& MediaPort::context() { return impl_->io; }

void MediaPort::Register(const std::string& ufrag, std::weak_ptr<MediaPortClient> client) {
  std::lock_guard lock(impl_->mu);
  impl_->ufrags[ufrag] = std::move(client);
}

void MediaPort::Unregister(const std::string& ufrag) {
  std::lock_guard lock(impl_->mu);
  impl_->ufrags.erase(ufrag);
}

void MediaPort::ForgetClient(const MediaPortClient* client) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->routes, [&](const auto& e) {
    auto c = e.second.lock();
    return !c || c.get() == client;
  });
}

void MediaPort::ExpectResponse(const StunTransactionId& id, std::weak_ptr<MediaPortClient> client) {
  std::lock_guard lock(impl_->mu);
  impl_->transactions[id] = {std::move(client), impl_->clock.NowMs()};
}

namespace {

thread_local int batch_depth = 0;

UdpBatch& ThreadBatch() {
  // On the heap: a static thread-local this large is zeroed for every thread of the process.
  thread_local const auto batch = std::make_unique<UdpBatch>();
  return *batch;
}

}  // namespace

MediaPort::SendBatchScope::SendBatchScope() { ++batch_depth; }

MediaPort::SendBatchScope::~SendBatchScope() {
  if (--batch_depth > 0) return;
  ThreadBatch().Flush();
  Impl::ThreadHeldTables().clear();
  auto& gathers = Impl::ThreadTcpGathers();
  for (auto& g : gathers) g.port->QueueTcp(std::move(g.conn), std::move(g.frames));
  gathers.clear();
}

const MediaPort::Impl::SendTable& MediaPort::Impl::TableForSend(std::shared_ptr<const SendTable>& own) {
  if (batch_depth == 0) {
    own = send_table.load(std::memory_order_acquire);
    return *own;
  }
  auto& held = ThreadHeldTables();
  auto h = std::find_if(held.begin(), held.end(), [&](const HeldTable& e) { return e.port == this; });
  if (h == held.end()) h = held.insert(held.end(), {this, send_table.load(std::memory_order_acquire)});
  return *h->table;
}

static_assert(MediaPort::kMaxRoom == UdpBatch::kMaxRoom);

std::span<const std::span<uint8_t>> MediaPort::Reserve(const IceTuple& tuple, size_t count) {
  if (batch_depth == 0 || tuple.local.protocol != IceProtocol::kUdp) return {};
  std::shared_ptr<const Impl::SendTable> own;
  const Impl::SendTable& table = impl_->TableForSend(own);
  auto it = table.udp.find(tuple.local.id);
  if (it == table.udp.end()) return {};
  sockaddr_storage to;
  socklen_t len = tuple.remote.ToSockaddr(&to);
  return ThreadBatch().Reserve(it->second.socket, it->second.fd, reinterpret_cast<sockaddr*>(&to), len, count);
}

void MediaPort::Commit(std::span<const size_t> sizes) { ThreadBatch().Commit(sizes); }

void MediaPort::Send(const IceTuple& tuple, std::span<const uint8_t> packet) {
  Impl& m = *impl_;
  std::shared_ptr<const Impl::SendTable> own;
  const Impl::SendTable* table = &m.TableForSend(own);
  if (tuple.local.protocol == IceProtocol::kUdp) {
    auto it = table->udp.find(tuple.local.id);
    if (it == table->udp.end()) return;
    const Impl::UdpTarget& target = it->second;
    sockaddr_storage to;
    socklen_t len = tuple.remote.ToSockaddr(&to);
    const int fd = target.fd;
    if (batch_depth > 0) {
      ThreadBatch().Add(target.socket, fd, reinterpret_cast<sockaddr*>(&to), len, packet);
      return;
    }
    // A plain sendto on the non-blocking socket is safe from any thread;
    // a full buffer drops the packet as UDP would.
    (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), len);
    return;
  }
  if (packet.size() > 0xFFFF) return;
  auto it = table->tcp.find(tuple.local.id);
  if (it == table->tcp.end()) return;
  const std::shared_ptr<Impl::TcpConn>& c = it->second;
  if (batch_depth == 0) {
    std::vector<uint8_t> framed;
    AppendFrame(framed, packet);
    m.QueueTcp(c, std::move(framed));
    return;
  }
  auto& gathers = Impl::ThreadTcpGathers();
  auto g = std::find_if(gathers.begin(), gathers.end(), [&](const Impl::TcpGather& e) { return e.conn == c; });
  if (g == gathers.end()) {
    g = gathers.insert(gathers.end(), {&m, c, {}});
  } else if (g->frames.size() + 2 + packet.size() > kTcpGatherBytes) {
    m.QueueTcp(c, std::exchange(g->frames, {}));
  }
  AppendFrame(g->frames, packet);
}

}  // namespace tavrel::webrtc
