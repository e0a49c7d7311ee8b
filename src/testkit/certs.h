// Self-signed certificates made with the openssl tool, for TLS peers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::testkit {

struct Cert {
  std::string cert_path, key_path;
  std::string cert_pem, key_pem;
};

// key_type: "ec" (P-256), "p384", "rsa" or "ed25519". Files land in dir.
Cert MakeCert(const std::filesystem::path& dir, std::string_view name, std::string_view key_type);

}  // namespace tavrel::testkit
