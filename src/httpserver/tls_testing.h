// A fixture for tests of a server over TLS: certificates made once per test
// suite in a directory of its own (the hub's, which the server presents,
// and an owner's for client certificates), and a server's options with the
// hub's.
#pragma once

#include <gtest/gtest.h>

#include "httpserver/server.h"
#include "testkit/certs.h"
#include "testkit/tempdir.h"

namespace tavrel::httpserver {

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    server_cert_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "hub", "ec"));
    owner_ = new testkit::Cert(testkit::MakeCert(dir_->path(), "owner", "ec"));
  }
  static void TearDownTestSuite() {
    delete server_cert_;
    delete owner_;
    delete dir_;
  }

  static ServerOptions Options(ClientCheck check = {}) {
    ServerOptions o;
    o.tls = TlsOptions{server_cert_->cert_pem, server_cert_->key_pem, std::move(check)};
    return o;
  }

  static inline testkit::TempDir* dir_ = nullptr;
  static inline testkit::Cert *server_cert_ = nullptr, *owner_ = nullptr;
};

}  // namespace tavrel::httpserver
