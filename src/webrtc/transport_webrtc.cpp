#include "webrtc/transport_webrtc.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/log.h"
#include "webrtc/sdp_transport.h"
#include "webrtc/turn_client.h"
#include "webrtc/turn_connection.h"

namespace tavrel::webrtc {
namespace asio = boost::asio;

namespace {

constexpr uint32_t kFirstRelayId = 0x80000000u;
constexpr int64_t kServerReflexiveWaitMs = 2000;
// The largest RTP or RTCP packet we protect: a full Ethernet datagram;
// senders make theirs no larger (kMaxRtpPacket).
constexpr size_t kMaxProtectedInput = 1500;
constexpr size_t kProtectRun = MediaPort::kMaxRoom;  // packets protected under one SRTP lock

}  // namespace

std::string_view TransportStateName(TransportState state) {
  switch (state) {
    case TransportState::kNew: return "new";
    case TransportState::kConnecting: return "connecting";
    case TransportState::kConnected: return "connected";
    case TransportState::kDisconnected: return "disconnected";
    case TransportState::kFailed: return "failed";
    case TransportState::kClosed: return "closed";
  }
  return "new";
}

struct WebRtcTransport::Outbox {
  std::vector<std::pair<IceTuple, std::vector<uint8_t>>> packets;
  std::vector<std::pair<std::shared_ptr<TurnConnection>, std::vector<uint8_t>>> to_servers;
  // Events for the listener; only the network thread (or Close) takes them.
  std::vector<TransportState> states;
  std::vector<std::vector<uint8_t>> srtp;
  std::vector<std::vector<uint8_t>> sctp;
  std::vector<IceCandidate> candidates;
  bool gathered = false;
};

struct WebRtcTransport::Relay final : TurnClient::Listener {
  WebRtcTransport& owner;
  IceLocal local;
  std::shared_ptr<TurnConnection> connection;
  std::unique_ptr<TurnClient> client;
  bool counted = true;  // still counted in gathering_

  Relay(WebRtcTransport& o, uint32_t id) : owner(o), local{id, IceCandidateType::kRelay, IceProtocol::kUdp} {}

  void OnTurnSend(std::span<const uint8_t> bytes) override {
    if (connection) owner.out_->to_servers.emplace_back(connection, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  void OnTurnAllocated(const TransportAddress& relayed, const TransportAddress& mapped) override {
    IceCandidate c;
    c.foundation = "r" + std::to_string(local.id - kFirstRelayId + 1);
    c.protocol = IceProtocol::kUdp;
    c.type = IceCandidateType::kRelay;
    uint16_t preference = connection && connection->reliable() ? 0x7FFF : 0xFFFF;
    c.priority = IceCandidatePriority(IceCandidateType::kRelay, preference);
    c.host = relayed.IpText();
    c.port = relayed.port;
    c.related = mapped;
    owner.local_candidates_.push_back(c);
    owner.out_->candidates.push_back(c);
    Done();
  }
  void OnTurnData(const TransportAddress& peer, std::span<const uint8_t> data) override {
    owner.HandleLocked({local, peer}, data, owner.port_.clock().NowMs());
  }
  void OnTurnFailed(const std::string& why) override {
    log::Warn("tavrel: turn allocation failed", {{"error", why}});
    Done();
  }
  void Done() {
    if (!counted) return;
    counted = false;
    owner.GatherDone();
  }
};

std::shared_ptr<WebRtcTransport> WebRtcTransport::Open(MediaPort& port, const SdpSession& offer,
                                                       TransportOptions options, TransportListener& listener) {
  OfferTransport remote = ReadOfferTransport(offer);
  std::shared_ptr<WebRtcTransport> t(new WebRtcTransport(port, std::move(options), listener));
  int64_t now = port.clock().NowMs();
  uint64_t tie_breaker = 0;
  base::RandomBytes(reinterpret_cast<uint8_t*>(&tie_breaker), sizeof(tie_breaker));
  {
    std::lock_guard lock(t->mu_);
    IceAgent::Listener& ice_listener = *t;
    t->ice_ = std::make_unique<IceAgent>(IceCredentials::Generate(), remote.ice, tie_breaker, ice_listener, now);
    for (const auto& c : remote.candidates) t->ice_->AddRemoteCandidate(c);
    auto* self = t.get();
    t->dtls_ = std::make_unique<DtlsTransport>(port.certificate(), remote.role, remote.fingerprints,
                                               [self](std::span<const uint8_t> record) {
                                                 const auto& sel = self->ice_->selected();
                                                 if (sel) {
                                                   self->SendOn(*sel, record);
                                                 } else if (self->dtls_path_) {
                                                   self->SendOn(*self->dtls_path_, record);
                                                 }
                                               },
                                               port.srtp_profiles());
    port.Register(t->ice_->local_credentials().ufrag, t);
    t->StartGathering(remote);
  }
  return t;
}

std::shared_ptr<WebRtcTransport> WebRtcTransport::Open(MediaPort& port, const SdpSession& offer,
                                                       TransportOptions options,
                                                       std::shared_ptr<TransportListener> listener) {
  auto t = Open(port, offer, std::move(options), *listener);
  t->kept_listener_ = std::move(listener);
  return t;
}

WebRtcTransport::WebRtcTransport(MediaPort& port, TransportOptions options, TransportListener& listener)
    : port_(port), options_(std::move(options)), listener_(listener), out_(std::make_unique<Outbox>()) {}

WebRtcTransport::~WebRtcTransport() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  port_.Unregister(ice_->local_credentials().ufrag);
  for (auto& r : relays_) {
    if (r->connection) r->connection->Close();
  }
}

void WebRtcTransport::StartGathering(const OfferTransport& remote) {
  local_candidates_ = port_.HostCandidates();
  for (const auto& server : options_.ice_servers) {
    for (const auto& text : server.urls) {
      auto url = IceServerUrl::Parse(text);
      if (!url) {
        log::Warn("tavrel: ice server url not understood", {{"url", text.substr(0, text.find('?'))}});
        continue;
      }
      if (url->scheme == IceServerUrl::Scheme::kStun) {
        GatherServerReflexive(*url);
      } else if (url->IsTurn()) {
        GatherRelay(*url, server);
      }
    }
  }
  for (auto& r : relays_) {
    for (const auto& c : remote.candidates) {
      if (auto a = c.Address()) r->client->Permit(*a, port_.clock().NowMs());
    }
  }
  if (gathering_ == 0) out_->gathered = true;
}

void WebRtcTransport::GatherServerReflexive(const IceServerUrl& url) {
  ++gathering_;
  auto resolver = std::make_shared<asio::ip::udp::resolver>(port_.context());
  std::weak_ptr<WebRtcTransport> weak = weak_from_this();
  resolver->async_resolve(url.host, std::to_string(url.port),
                          [weak, resolver](boost::system::error_code ec, asio::ip::udp::resolver::results_type results) {
                            auto self = weak.lock();
                            if (!self) return;
                            {
                              std::lock_guard lock(self->mu_);
                              std::optional<TransportAddress> server;
                              if (!ec && !results.empty()) server = TransportAddress::FromSockaddr(results.begin()->endpoint().data());
                              int sent = 0;
                              for (const auto& local : self->port_.Addrs()) {
                                auto path = self->port_.UdpLocal(local);
                                if (!server || !path || local.v6 != server->v6 || self->closed_) continue;
                                StunTransactionId id = NewStunTransactionId();
                                auto request = StunBuilder(StunMethod::kBinding, StunClass::kRequest, id).Finish();
                                self->port_.ExpectResponse(id, self);
                                TransportAddress from = local;
                                from.port = self->port_.port();
                                self->srflx_requests_.emplace_back(id, from);
                                self->out_->packets.emplace_back(IceTuple{*path, *server}, request);
                                ++sent;
                              }
                              self->srflx_deadline_ms_ = self->port_.clock().NowMs() + kServerReflexiveWaitMs;
                              if (sent == 0) {
                                self->GatherDone();
                              } else {
                                // The server counted once; each request's answer or time-out counts down.
                                self->gathering_ += sent - 1;
                              }
                            }
                            self->Flush(true);
                          });
}

void WebRtcTransport::GatherRelay(const IceServerUrl& url, const IceServer& server) {
  ++gathering_;
  auto relay = std::make_unique<Relay>(*this, kFirstRelayId + static_cast<uint32_t>(relays_.size()));
  bool reliable = url.transport != IceServerUrl::Transport::kUdp;
  relay->client = std::make_unique<TurnClient>(server.username, server.credential, reliable, *relay);
  Relay* r = relay.get();
  std::weak_ptr<WebRtcTransport> weak = weak_from_this();
  TurnConnection::Callbacks cb;
  cb.connected = [weak, r] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->mu_);
        if (!self->closed_) r->client->Start(self->port_.clock().NowMs());
      }
      self->Flush(true);
    }
  };
  cb.message = [weak, r](std::span<const uint8_t> message) {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->mu_);
        if (!self->closed_) r->client->Receive(message, self->port_.clock().NowMs());
      }
      self->Flush(true);
    }
  };
  cb.failed = [weak, r](const std::string& why) {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->mu_);
        if (r->counted) r->OnTurnFailed(why);
      }
      self->Flush(true);
    }
  };
  relay->connection = TurnConnection::Start(port_.context(), url, options_.turns_extra_ca_pem, std::move(cb));
  relays_.push_back(std::move(relay));
}

void WebRtcTransport::GatherDone() {
  if (gathering_ > 0 && --gathering_ == 0) out_->gathered = true;
}

AnswerTransport WebRtcTransport::AnswerParameters() const {
  std::lock_guard lock(mu_);
  AnswerTransport a;
  a.ice = ice_->local_credentials();
  a.fingerprint = port_.certificate()->fingerprint();
  a.role = dtls_->role();
  a.candidates = local_candidates_;
  a.gathering_complete = gathering_ == 0;
  return a;
}

bool WebRtcTransport::Authenticates(const StunMessage& request) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const auto& local = ice_->local_credentials();
  auto username = request.Text(stun_attr::kUsername);
  return username && username->substr(0, username->find(':')) == local.ufrag &&
         request.CheckIntegrity(base::AsBytes(local.pwd));
}

void WebRtcTransport::OnPacket(const IceTuple& tuple, std::span<const uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    HandleLocked(tuple, packet, port_.clock().NowMs());
  }
  Flush(true);
}

void WebRtcTransport::HandleLocked(const IceTuple& tuple, std::span<const uint8_t> packet, int64_t now_ms) {
  if (packet.empty()) return;
  uint8_t first = packet[0];
  if (first <= 3) {
    auto message = StunMessage::Parse(packet);
    if (!message) return;
    if (message->message_class() != StunClass::kRequest) {
      auto it = std::find_if(srflx_requests_.begin(), srflx_requests_.end(),
                             [&](const auto& r) { return r.first == message->transaction_id(); });
      if (it != srflx_requests_.end()) {
        OnServerResponse(*message, it->second);
        srflx_requests_.erase(it);
        GatherDone();
        return;
      }
    }
    ice_->OnStun(*message, tuple, now_ms);
  } else if (first >= 20 && first <= 63) {
    if (!ice_->selected()) dtls_path_ = tuple;
    std::vector<std::vector<uint8_t>> app;
    dtls_->Receive(packet, now_ms, app);
    for (auto& a : app) out_->sctp.push_back(std::move(a));
  } else if (first >= 128 && first <= 191) {
    out_->srtp.emplace_back(packet.begin(), packet.end());
  }
  UpdateState();
}

void WebRtcTransport::OnServerResponse(const StunMessage& message, const TransportAddress& local) {
  if (message.message_class() != StunClass::kSuccess) return;
  auto mapped = message.XorAddress(stun_attr::kXorMappedAddress);
  if (!mapped) return;
  for (const auto& c : local_candidates_) {
    if (c.Address() == *mapped && c.protocol == IceProtocol::kUdp) return;  // no NAT between
  }
  IceCandidate c;
  c.foundation = "s" + std::to_string(local_candidates_.size() + 1);
  c.protocol = IceProtocol::kUdp;
  c.type = IceCandidateType::kServerReflexive;
  c.priority = IceCandidatePriority(IceCandidateType::kServerReflexive, 0xFFFF);
  c.host = mapped->IpText();
  c.port = mapped->port;
  c.related = local;
  local_candidates_.push_back(c);
  out_->candidates.push_back(c);
}

void WebRtcTransport::OnTick(int64_t now_ms) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ice_->Tick(now_ms);
    dtls_->Tick(now_ms);
    for (auto& r : relays_) r->client->Tick(now_ms);
    if (!srflx_requests_.empty() && now_ms >= srflx_deadline_ms_) {
      for (size_t i = 0; i < srflx_requests_.size(); ++i) GatherDone();
      srflx_requests_.clear();
    }
    UpdateState();
  }
  Flush(true);
  listener_.OnTick(now_ms);
}

void WebRtcTransport::OnIceSend(const IceTuple& tuple, std::span<const uint8_t> packet) { SendOn(tuple, packet); }

void WebRtcTransport::OnIceState(IceState) { UpdateState(); }

void WebRtcTransport::OnIceSelected(const IceTuple& tuple) {
  for (auto& r : relays_) {
    if (r->local.id == tuple.local.id) r->client->Permit(tuple.remote, port_.clock().NowMs());
  }
  if (dtls_->role() == DtlsRole::kClient) dtls_->Start(port_.clock().NowMs());
}

void WebRtcTransport::SendOn(const IceTuple& tuple, std::span<const uint8_t> packet) {
  if (tuple.local.type != IceCandidateType::kRelay) {
    out_->packets.emplace_back(tuple, std::vector<uint8_t>(packet.begin(), packet.end()));
    return;
  }
  for (auto& r : relays_) {
    if (r->local.id == tuple.local.id) r->client->SendTo(tuple.remote, packet);
  }
}

void WebRtcTransport::UpdateState() {
  StepState();
  const bool sending = state_ == TransportState::kConnected || state_ == TransportState::kDisconnected;
  const auto& selected = ice_->selected();
  std::shared_ptr<const MediaPath> now = media_path_.load(std::memory_order_relaxed);
  if (!sending || !srtp_out_ || !selected) {
    if (now) media_path_.store(nullptr, std::memory_order_release);
  } else if (!now || now->srtp != srtp_out_ || !(now->path == *selected)) {
    media_path_.store(std::make_shared<const MediaPath>(MediaPath{srtp_out_, *selected}), std::memory_order_release);
  }
}

void WebRtcTransport::StepState() {
  if (state_ == TransportState::kClosed || (state_ == TransportState::kFailed && !closed_)) return;
  if (dtls_->state() == DtlsState::kConnected && !srtp_out_) {
    const auto& keys = *dtls_->srtp_keys();
    try {
      srtp_in_ = std::make_shared<SrtpSession>(keys.profile, keys.remote, SrtpSession::Direction::kInbound);
      srtp_out_ = std::make_shared<SrtpSession>(keys.profile, keys.local, SrtpSession::Direction::kOutbound);
    } catch (const std::exception& e) {
      log::Warn("tavrel: srtp setup failed", {log::Err(e)});
      srtp_in_.reset();
      srtp_out_.reset();
    }
  }
  IceState ice = ice_->state();
  DtlsState dtls = dtls_->state();
  TransportState next;
  if (closed_) {
    next = TransportState::kClosed;
  } else if (ice == IceState::kFailed || dtls == DtlsState::kFailed || dtls == DtlsState::kClosed ||
             (dtls == DtlsState::kConnected && !srtp_out_)) {
    next = TransportState::kFailed;
    if (dtls == DtlsState::kFailed) log::Info("tavrel: dtls failed", {{"error", dtls_->failure()}});
  } else if (ice == IceState::kConnected && dtls == DtlsState::kConnected) {
    next = TransportState::kConnected;
  } else if (ice == IceState::kDisconnected) {
    next = TransportState::kDisconnected;
  } else if (ice == IceState::kNew && dtls == DtlsState::kNew) {
    next = TransportState::kNew;
  } else {
    next = TransportState::kConnecting;
  }
  if (next == state_) return;
  log::Debug("tavrel: transport state", {{"state", TransportStateName(next)},
                                         {"ice", IceStateName(ice)},
                                         {"dtls", static_cast<int>(dtls)}});
  state_ = next;
  out_->states.push_back(next);
}

void WebRtcTransport::Flush(bool events) {
  Outbox box;
  std::shared_ptr<SrtpSession> srtp_in;
  {
    std::lock_guard lock(mu_);
    box.packets.swap(out_->packets);
    box.to_servers.swap(out_->to_servers);
    if (events) {
      box.states.swap(out_->states);
      box.srtp.swap(out_->srtp);
      box.sctp.swap(out_->sctp);
      box.candidates.swap(out_->candidates);
      std::swap(box.gathered, out_->gathered);
      srtp_in = srtp_in_;
    }
  }
  for (auto& [tuple, bytes] : box.packets) port_.Send(tuple, bytes);
  for (auto& [connection, bytes] : box.to_servers) connection->Send(bytes);
  for (auto state : box.states) listener_.OnTransportState(state);
  for (auto& c : box.candidates) listener_.OnLocalCandidate(c);
  if (box.gathered) listener_.OnGatheringComplete();
  for (auto& p : box.sctp) listener_.OnSctp(p);
  if (!srtp_in) return;
  for (auto& p : box.srtp) {
    // RFC 5761: payload types 192..223 are RTCP.
    bool rtcp = p.size() >= 2 && p[1] >= 192 && p[1] <= 223;
    if (rtcp ? !srtp_in->UnprotectRtcp(p) : !srtp_in->UnprotectRtp(p)) continue;
    if (rtcp) {
      listener_.OnRtcp(p);
    } else {
      listener_.OnRtp(p);
    }
  }
}

bool WebRtcTransport::SendProtected(std::span<const uint8_t> packet, bool rtcp) {
  const std::shared_ptr<const MediaPath> media = media_path_.load(std::memory_order_acquire);
  if (!media || packet.size() > kMaxProtectedInput) return false;
  // Protected on the stack: the port copies what it keeps for a batch.
  std::array<uint8_t, kMaxProtectedInput + kMaxSrtpOverhead> buffer;
  std::copy(packet.begin(), packet.end(), buffer.begin());
  SrtpSession& srtp = *media->srtp;
  size_t size = rtcp ? srtp.ProtectRtcp(buffer, packet.size()) : srtp.ProtectRtp(buffer, packet.size());
  if (size == 0) return false;
  SendSealed(*media, std::span(buffer.data(), size));
  return true;
}

size_t WebRtcTransport::SendRtpRun(std::span<const RtpParts> packets) {
  const std::shared_ptr<const MediaPath> media = media_path_.load(std::memory_order_acquire);
  if (!media) return 0;
  const bool relayed = media->path.local.type == IceCandidateType::kRelay;
  // Where the port lends no room (TCP, relay, no batch), on the stack.
  std::array<std::array<uint8_t, kMaxProtectedInput + kMaxSrtpOverhead>, kProtectRun> buffers;
  std::array<std::span<uint8_t>, kProtectRun> stack_room;
  for (size_t i = 0; i < kProtectRun; ++i) stack_room[i] = buffers[i];
  std::array<size_t, kProtectRun> sizes;
  size_t sent = 0;
  for (size_t first = 0; first < packets.size(); first += kProtectRun) {
    const auto run = packets.subspan(first, std::min(kProtectRun, packets.size() - first));
    auto room = relayed ? std::span<const std::span<uint8_t>>() : port_.Reserve(media->path, run.size());
    const bool lent = !room.empty();
    if (!lent) room = std::span(stack_room.data(), run.size());
    media->srtp->ProtectRtp(run, room, std::span(sizes.data(), run.size()));
    if (lent) port_.Commit(std::span(sizes.data(), run.size()));
    for (size_t i = 0; i < run.size(); ++i) {
      if (sizes[i] == 0) continue;
      if (!lent) SendSealed(*media, room[i].first(sizes[i]));
      ++sent;
    }
  }
  return sent;
}

void WebRtcTransport::SendSealed(const MediaPath& media, std::span<const uint8_t> sealed) {
  if (media.path.local.type != IceCandidateType::kRelay) return port_.Send(media.path, sealed);
  {
    // The TURN client's channels live under mu_.
    std::lock_guard lock(mu_);
    SendOn(media.path, sealed);
  }
  Flush(false);
}

bool WebRtcTransport::SendRtp(std::span<const uint8_t> packet) { return SendProtected(packet, false); }
bool WebRtcTransport::SendRtcp(std::span<const uint8_t> packet) { return SendProtected(packet, true); }

bool WebRtcTransport::SendSctp(std::span<const uint8_t> packet) {
  bool ok;
  {
    std::lock_guard lock(mu_);
    ok = !closed_ && dtls_->Send(packet);
  }
  Flush(false);
  return ok;
}

void WebRtcTransport::Restart(const SdpSession& offer) {
  OfferTransport remote = ReadOfferTransport(offer);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    port_.Unregister(ice_->local_credentials().ufrag);
    int64_t now = port_.clock().NowMs();
    ice_->Restart(IceCredentials::Generate(), remote.ice, now);
    for (const auto& c : remote.candidates) {
      ice_->AddRemoteCandidate(c);
      if (auto a = c.Address()) {
        for (auto& r : relays_) r->client->Permit(*a, now);
      }
    }
    port_.Register(ice_->local_credentials().ufrag, weak_from_this());
    // Host addresses may have changed since the opening.
    std::erase_if(local_candidates_, [](const IceCandidate& c) { return c.type == IceCandidateType::kHost; });
    auto hosts = port_.HostCandidates();
    local_candidates_.insert(local_candidates_.begin(), hosts.begin(), hosts.end());
  }
  Flush(false);
}

void WebRtcTransport::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dtls_->Close();
    ice_->Close();
    for (auto& r : relays_) {
      r->client->Close();
    }
    port_.Unregister(ice_->local_credentials().ufrag);
    UpdateState();
  }
  Flush(true);
  port_.ForgetClient(this);
  std::lock_guard lock(mu_);
  for (auto& r : relays_) r->connection->Close();
}

TransportState WebRtcTransport::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string WebRtcTransport::SelectedPath() const {
  std::lock_guard lock(mu_);
  const auto& sel = ice_->selected();
  if (!sel) return "";
  return std::string(IceTypeName(sel->local.type)) + "/" + std::string(IceTypeName(ice_->selected_remote_type())) +
         "/" + (sel->local.protocol == IceProtocol::kUdp ? "udp" : "tcp");
}

}  // namespace tavrel::webrtc
