// A Mi Home client setup against the fake Xiaomi services, for the tests
// of this package.
#pragma once

#include <memory>
#include <string>

#include "platform/dataprotect.h"
#include "provider/mihome/client.h"
#include "testkit/fake_mihome.h"
#include "testkit/tempdir.h"
#include "testkit/test_ca.h"

namespace tavrel::provider::mihome {

class MiHomeFixture {
 public:
  MiHomeFixture()
      : ca_file_(testkit::WritePem(dir_.path(), "ca.pem", ca_.CertPem()).string()),
        protector_(dir_.path() / "key" / "machine.key") {
    fake_.SetAccount("user@example.com", "right password", "1001");
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.account = {.account_base = fake_.AccountBase(), .ca_file = ca_file_};
    o.region_bases = fake_.ApiBases();
    o.api_base = o.region_bases.at("cn");
    return o;
  }

  std::shared_ptr<Client> SignedIn(ClientOptions o) {
    auto c = Client::New(std::move(o));
    c->Login("user@example.com", "right password");
    return c;
  }
  std::shared_ptr<Client> SignedIn() { return SignedIn(Options()); }

  testkit::TempDir dir_;
  testkit::TestCa ca_;
  testkit::FakeMiHome fake_{ca_};
  std::string ca_file_;
  platform::DataProtector protector_;
};

}  // namespace tavrel::provider::mihome
