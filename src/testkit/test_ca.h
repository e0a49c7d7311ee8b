// A throw-away certificate authority for tests: issues P-256 server and
// client certificates for loopback peers and writes them as PEM files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::testkit {

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertPem() const { return ca_pem_; }
  // A leaf certificate for common_name, valid for the given DNS names and IP
  // addresses (e.g. {"localhost"}, {"127.0.0.1", "::1"}).
  IssuedCert Issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ip_addresses) const;

 private:
  struct Impl;
  Impl* impl_;
  std::string ca_pem_;
};

// Writes text to dir/name and returns the path.
std::filesystem::path WritePem(const std::filesystem::path& dir, const std::string& name, const std::string& text);

}  // namespace tavrel::testkit
