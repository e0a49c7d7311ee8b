#include "webrtc/turn_connection.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <deque>
#include <vector>

#include "webrtc/turn_framing.h"

namespace tavrel::webrtc {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr size_t kMaxQueued = 1024 * 1024;

class UdpTurn final : public TurnConnection, public std::enable_shared_from_this<UdpTurn> {
 public:
  UdpTurn(asio::io_context& io, Callbacks cb) : io_(io), socket_(io), resolver_(io), cb_(std::move(cb)) {}

  void Begin(const IceServerUrl& url) {
    auto self = shared_from_this();
    resolver_.async_resolve(url.host, std::to_string(url.port),
                            [self](boost::system::error_code ec, udp::resolver::results_type results) {
                              if (self->closed_) return;
                              if (ec || results.empty()) return self->cb_.failed("turn: cannot resolve server");
                              self->server_ = *results.begin();
                              boost::system::error_code e;
                              self->socket_.open(self->server_.protocol(), e);
                              if (e) return self->cb_.failed("turn: cannot open socket");
                              self->Read();
                              self->cb_.connected();
                            });
  }

  void Send(std::span<const uint8_t> bytes) override {
    auto data = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    asio::post(io_, [self = shared_from_this(), data] {
      if (self->closed_ || !self->socket_.is_open()) return;
      boost::system::error_code ignored;
      self->socket_.send_to(asio::buffer(*data), self->server_, 0, ignored);
    });
  }

  void Close() override {
    asio::post(io_, [self = shared_from_this()] {
      self->closed_ = true;
      boost::system::error_code ignored;
      self->resolver_.cancel();
      self->socket_.close(ignored);
    });
  }

  bool reliable() const override { return false; }

 private:
  void Read() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (self->closed_ || ec == asio::error::operation_aborted) return;
      if (!ec && self->from_ == self->server_) self->cb_.message({self->buffer_.data(), n});
      self->Read();
    });
  }

  asio::io_context& io_;
  udp::socket socket_;
  udp::resolver resolver_;
  udp::endpoint server_;
  udp::endpoint from_;
  std::array<uint8_t, 65536> buffer_;
  Callbacks cb_;
  bool closed_ = false;
};

// TCP and TLS share everything but the stream type.
template <typename Stream>
class StreamTurn final : public TurnConnection, public std::enable_shared_from_this<StreamTurn<Stream>> {
 public:
  // `tls` is the TLS context for a TLS stream, null for TCP.
  StreamTurn(asio::io_context& io, Callbacks cb, std::shared_ptr<asio::ssl::context> tls)
      : io_(io), tls_(std::move(tls)), stream_(MakeStream(io, tls_.get())), resolver_(io), cb_(std::move(cb)) {}

  void Begin(const IceServerUrl& url) {
    auto self = this->shared_from_this();
    host_ = url.host;
    resolver_.async_resolve(url.host, std::to_string(url.port),
                            [self](boost::system::error_code ec, tcp::resolver::results_type results) {
                              if (self->closed_) return;
                              if (ec) return self->cb_.failed("turn: cannot resolve server");
                              asio::async_connect(self->Lowest(), results,
                                                  [self](boost::system::error_code e, const tcp::endpoint&) {
                                                    if (self->closed_) return;
                                                    if (e) return self->cb_.failed("turn: cannot connect to server");
                                                    self->Handshake();
                                                  });
                            });
  }

  // Reports `why` as the outcome instead of connecting.
  void Refuse(std::string why) {
    asio::post(io_, [self = this->shared_from_this(), why = std::move(why)] {
      if (!self->closed_) self->cb_.failed(why);
    });
  }

  void Send(std::span<const uint8_t> bytes) override {
    auto data = std::vector<uint8_t>(bytes.begin(), bytes.end());
    asio::post(io_, [self = this->shared_from_this(), data = std::move(data)]() mutable {
      if (self->closed_ || self->queued_ + data.size() > kMaxQueued) return;
      self->queued_ += data.size();
      self->out_.push_back(std::move(data));
      self->Write();
    });
  }

  void Close() override {
    asio::post(io_, [self = this->shared_from_this()] {
      self->closed_ = true;
      boost::system::error_code ignored;
      self->resolver_.cancel();
      self->Lowest().close(ignored);
    });
  }

  bool reliable() const override { return true; }

 private:
  static Stream MakeStream(asio::io_context& io, asio::ssl::context* tls) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return Stream(io);
    } else {
      return Stream(io, *tls);
    }
  }

  tcp::socket& Lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  void Handshake() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      cb_.connected();
      Read();
    } else {
      // Server names only: RFC 6066 keeps IP literals out of SNI.
      boost::system::error_code not_ip;
      asio::ip::make_address(host_, not_ip);
      if (not_ip) SSL_set_tlsext_host_name(stream_.native_handle(), host_.c_str());
      stream_.set_verify_callback(asio::ssl::host_name_verification(host_));
      stream_.async_handshake(asio::ssl::stream_base::client, [self](boost::system::error_code ec) {
        if (self->closed_) return;
        if (ec) return self->cb_.failed("turn: TLS handshake failed");
        self->cb_.connected();
        self->Read();
        self->Write();
      });
    }
  }

  void Read() {
    stream_.async_read_some(asio::buffer(buffer_), [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
      if (self->closed_) return;
      if (ec) return self->cb_.failed("turn: server closed the connection");
      if (!self->framer_.Append({self->buffer_.data(), n})) return self->cb_.failed("turn: server sent garbage");
      while (auto m = self->framer_.Next()) self->cb_.message(*m);
      self->Read();
    });
  }

  void Write() {
    if (writing_ || out_.empty() || !connected()) return;
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_.front()), [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
      self->writing_ = false;
      if (self->closed_ || ec) return;
      self->queued_ -= self->out_.front().size();
      self->out_.pop_front();
      self->Write();
    });
  }

  bool connected() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_.is_open();
    } else {
      return SSL_is_init_finished(stream_.native_handle());
    }
  }

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives stream_, which refers to it
  Stream stream_;
  tcp::resolver resolver_;
  Callbacks cb_;
  std::string host_;
  std::array<uint8_t, 16384> buffer_;
  TurnFramer framer_;
  std::deque<std::vector<uint8_t>> out_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

std::shared_ptr<asio::ssl::context> NewTlsContext() {
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  c->set_default_verify_paths();
  c->set_verify_mode(asio::ssl::verify_peer);
  return c;
}

// One context for the usual case of the system's trust store alone; a
// connection with extra anchors gets its own.
std::shared_ptr<asio::ssl::context> TlsContext(const std::string& extra_ca_pem) {
  if (extra_ca_pem.empty()) {
    static const std::shared_ptr<asio::ssl::context> system_only = NewTlsContext();
    return system_only;
  }
  auto c = NewTlsContext();
  boost::system::error_code ec;
  c->add_certificate_authority(asio::buffer(extra_ca_pem), ec);
  return ec ? nullptr : c;
}

}  // namespace

std::shared_ptr<TurnConnection> TurnConnection::Start(asio::io_context& io, const IceServerUrl& url,
                                                      const std::string& extra_ca_pem, Callbacks callbacks) {
  switch (url.transport) {
    case IceServerUrl::Transport::kUdp: {
      auto c = std::make_shared<UdpTurn>(io, std::move(callbacks));
      c->Begin(url);
      return c;
    }
    case IceServerUrl::Transport::kTcp: {
      auto c = std::make_shared<StreamTurn<tcp::socket>>(io, std::move(callbacks), nullptr);
      c->Begin(url);
      return c;
    }
    case IceServerUrl::Transport::kTls: {
      auto tls = TlsContext(extra_ca_pem);
      auto c = std::make_shared<StreamTurn<asio::ssl::stream<tcp::socket>>>(io, std::move(callbacks),
                                                                            tls ? tls : TlsContext({}));
      if (tls) {
        c->Begin(url);
      } else {
        c->Refuse("turn: extra trust anchors are not PEM certificates");
      }
      return c;
    }
  }
  return nullptr;
}

}  // namespace tavrel::webrtc
