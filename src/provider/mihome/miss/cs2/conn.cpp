#include "provider/mihome/miss/cs2/conn.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <stop_token>

#include "provider/mihome/miss/cs2/errors.h"
#include "provider/mihome/miss/cs2/handshake.h"
#include "provider/mihome/miss/cs2/link.h"
#include "provider/mihome/miss/cs2/message.h"
#include "provider/mihome/miss/cs2/socket_wait.h"

namespace tavrel::provider::mihome::miss::cs2 {
namespace {

constexpr int kCommandSends = 5;
constexpr base::Millis kCommandResend{1000};
// A message's length field is 16 bits.
constexpr size_t kMaxSend = 0xFFFF + kHeaderSize;

// "ip", "ip:port" or "[ipv6]:port".
std::pair<std::string, uint16_t> SplitAddress(const std::string& address) {
  std::string host = address;
  uint16_t port = kDefaultPort;
  const auto colon = address.rfind(':');
  const bool bracketed = !address.empty() && address.front() == '[';
  const bool has_port = colon != std::string::npos && (bracketed ? address[colon - 1] == ']'
                                                                 : address.find(':') == colon);
  if (has_port) {
    const char* first = address.data() + colon + 1;
    const char* last = address.data() + address.size();
    const auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last || first == last || port == 0) {
      throw Error("cs2: bad camera address " + address);
    }
    host = address.substr(0, colon);
  }
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') throw Error("cs2: bad camera address " + address);
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) throw Error("cs2: bad camera address " + address);
  return {host, port};
}

}  // namespace

// The command in flight, as the receive task sees it.
struct Conn::CommandWait {
  explicit CommandWait(uint16_t s) : seq(s) {}
  const uint16_t seq;
  std::atomic<bool> acked{false};
  // Fired by its acknowledgement, by Close or by the connection's end; ends
  // the resend wait at once.
  std::stop_source done;
};

std::unique_ptr<Conn> Dial(const std::string& address, std::string_view transport, base::Clock& clock) {
  if (transport != "" && transport != "udp" && transport != "tcp") {
    throw Error("cs2: unknown transport " + std::string(transport));
  }
  const auto [ip, port] = SplitAddress(address);
  auto done = Handshake(ip, port, transport, clock);
  std::unique_ptr<Conn> conn(new Conn(std::move(done.link), done.tcp, clock));
  conn->receive_ = std::jthread([c = conn.get()](std::stop_token stop) { c->Run(stop); });
  return conn;
}

Conn::Conn(std::unique_ptr<Link> link, bool tcp, base::Clock& clock)
    : link_(std::move(link)), tcp_(tcp), clock_(clock), receiver_(tcp, *this) {}

Conn::~Conn() { Close(); }

void Conn::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "cs2-receive");
  try {
    for (;;) {
      if (stop.stop_requested()) throw Error(kErrClosed);
      const int64_t deadline = deadline_ms_;
      if (deadline != 0 && clock_.NowMs() >= deadline) throw Error(kErrTimeout);
      const auto message = link_->Read(kWaitSlice);
      if (!message) continue;
      if (!receiver_.Dispatch(*message, clock_.NowMs())) {
        throw Error::Detailed(kErrRecordTooLarge,
                              ": " + std::to_string(receiver_.overflowed()->overflow_length()) + " bytes");
      }
    }
  } catch (const Error& e) {
    End(e);
  } catch (const std::exception& e) {
    End(Error(std::string("cs2: ") + e.what()));
  }
}

void Conn::End(const Error& error) {
  terminal_.Set(error);
  receiver_.commands().records().Close();
  receiver_.media().records().Close();
  if (auto wait = cmd_ack_.load()) wait->done.request_stop();
}

void Conn::Send(std::span<const uint8_t> message) { link_->Post(message); }

void Conn::OnCommandAck(uint16_t seq) {
  auto wait = cmd_ack_.load();
  if (!wait || wait->seq != seq) return;
  wait->acked = true;
  wait->done.request_stop();
}

Command Conn::ReadCommand() {
  auto record = receiver_.commands().records().Pop(std::stop_token());
  if (!record) terminal_.Throw();
  if (record->size() < 4) throw Error(kErrShortCommand);
  return Command{Get32(record->data()), std::vector<uint8_t>(record->begin() + 4, record->end())};
}

MediaRecord Conn::ReadPacket() {
  auto record = receiver_.media().records().Pop(std::stop_token());
  if (!record) terminal_.Throw();
  MediaRecord r{std::move(*record), 0};
  r.header_size = std::min(r.bytes.size(), kMediaHeaderSize);
  return r;
}

void Conn::WriteCommand(uint32_t id, std::span<const uint8_t> body) {
  std::lock_guard lock(cmd_mu_);
  if (terminal_.ended()) terminal_.Throw();
  Bytes message = CommandMessage(seq_ch0_, id, body);
  if (message.size() > kMaxSend) throw Error("cs2: command of " + std::to_string(body.size()) + " bytes is too long");
  const uint16_t seq = seq_ch0_++;
  if (tcp_) {
    link_->Write(message);
    return;
  }
  auto wait = std::make_shared<CommandWait>(seq);
  cmd_ack_.store(wait);
  struct Unpublish {
    std::atomic<std::shared_ptr<CommandWait>>& slot;
    ~Unpublish() { slot.store(nullptr); }
  } unpublish{cmd_ack_};
  // The receive task may have ended before the wait was published.
  if (terminal_.ended()) terminal_.Throw();
  for (int send = 1;; ++send) {
    link_->Write(message);
    clock_.SleepFor(kCommandResend, wait->done.get_token());
    if (wait->acked) return;
    if (terminal_.ended()) terminal_.Throw();
    if (send == kCommandSends) {
      throw Error::Detailed(kErrNotAcknowledged, " " + std::to_string(id));
    }
  }
}

void Conn::SendCommandOnce(uint32_t id, std::span<const uint8_t> body) {
  // A command waiting for its acknowledgement holds the lock for up to 5 s:
  // the parting command is left out rather than wait behind it.
  std::unique_lock lock(cmd_mu_, std::try_to_lock);
  if (!lock) return;
  if (terminal_.ended()) terminal_.Throw();
  Bytes message = CommandMessage(seq_ch0_, id, body);
  if (message.size() > kMaxSend) throw Error("cs2: command of " + std::to_string(body.size()) + " bytes is too long");
  ++seq_ch0_;
  link_->Write(message);
}

void Conn::WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  if (terminal_.ended()) terminal_.Throw();
  Bytes message = MediaMessage(header, payload);
  if (message.size() > kMaxSend) {
    throw Error("cs2: media of " + std::to_string(payload.size()) + " bytes is too long");
  }
  std::lock_guard lock(pkt_mu_);
  StampSequence(message, seq_ch3_++);
  link_->Write(message);
}

void Conn::SetDeadline(int64_t unix_ms) {
  deadline_ms_ = unix_ms;
  link_->SetWriteDeadline(unix_ms);
}

void Conn::Close() {
  std::call_once(close_once_, [this] {
    link_->Shutdown();
    if (receive_.joinable()) {
      receive_.request_stop();
      receive_.join();
    }
    // A Dial that failed before the task started leaves nothing to end.
    End(Error(kErrClosed));
  });
}

std::string Conn::RemoteAddr() const { return link_->RemoteAddr(); }
std::string Conn::LocalAddr() const { return link_->LocalAddr(); }

}  // namespace tavrel::provider::mihome::miss::cs2
