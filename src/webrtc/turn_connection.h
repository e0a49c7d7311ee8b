// The socket to one TURN server: UDP, TCP or TLS ("turns:"), on the media
// port's network thread. It resolves and connects the server, frames
// stream transports, and hands whole messages up. Callbacks run on the
// network thread; Send may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "webrtc/ice_server_url.h"

namespace boost::asio {
class io_context;
}

namespace tavrel::webrtc {

class TurnConnection {
 public:
  struct Callbacks {
    std::function<void()> connected;
    std::function<void(std::span<const uint8_t> message)> message;
    std::function<void(const std::string& why)> failed;
  };

  // Starts resolving and connecting; the callbacks report the outcome.
  // A TLS server must present a certificate for the URL's host that chains
  // to the system's trust store or to one of `extra_ca_pem` (PEM
  // certificates; empty for none).
  static std::shared_ptr<TurnConnection> Start(boost::asio::io_context& io, const IceServerUrl& url,
                                               const std::string& extra_ca_pem, Callbacks callbacks);
  virtual ~TurnConnection() = default;

  virtual void Send(std::span<const uint8_t> bytes) = 0;
  // Closes the socket; no callback runs after it returns on the network
  // thread.
  virtual void Close() = 0;
  virtual bool reliable() const = 0;
};

}  // namespace tavrel::webrtc
