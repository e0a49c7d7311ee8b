#include "httpserver/socket_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

namespace tavrel::httpserver {
namespace {

SocketBioState& StateOf(BIO* b) { return *static_cast<SocketBioState*>(BIO_get_data(b)); }

int Read(BIO* b, char* data, size_t size, size_t* got) {
  SocketBioState& s = StateOf(b);
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(s.fd, data, size, 0);
  if (n > 0) {
    s.emptied = size_t(n) < size;
    *got = size_t(n);
    return 1;
  }
  s.emptied = true;
  if (n < 0 && WouldBlock(errno)) {
    BIO_set_retry_read(b);
  } else if (n == 0) {
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  }
  return 0;
}

int Write(BIO* b, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(StateOf(b).fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = size_t(n);
    return 1;
  }
  if (WouldBlock(errno)) BIO_set_retry_write(b);
  return 0;
}

long Control(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:  // nothing is buffered here
    case BIO_CTRL_DUP: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
  }
}

const BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrel socket");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, Read);
      BIO_meth_set_write_ex(m, Write);
      BIO_meth_set_ctrl(m, Control);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBio(SocketBioState* state) {
  const BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* b = BIO_new(method);
  if (b == nullptr) return nullptr;
  BIO_set_data(b, state);
  BIO_set_init(b, 1);
  return b;
}

}  // namespace tavrel::httpserver
