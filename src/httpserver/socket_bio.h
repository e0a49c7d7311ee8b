// The TLS layer's view of a connection's non-blocking stream socket: it
// reads and writes as OpenSSL's own socket BIO does, and also tells
// whether its last read emptied the socket, which an edge-triggered wait
// needs to know before it may sleep.
#pragma once

#include <openssl/types.h>

#include <cerrno>

namespace tavrel::httpserver {

struct SocketBioState {
  int fd = -1;
  // The last read brought less than it asked for, or nothing ("would
  // block"): the socket held no more then.
  bool emptied = false;
};

// A socket call failed with err only because it would have had to wait
// (or a signal came): try again once the socket is ready.
inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A BIO over state->fd, which state outlives; the BIO does not close the
// socket. Null when OpenSSL cannot make one.
BIO* NewSocketBio(SocketBioState* state);

}  // namespace tavrel::httpserver
