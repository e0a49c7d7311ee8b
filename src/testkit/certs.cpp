#include "testkit/certs.h"

#include <stdexcept>
#include <vector>

#include "base/files.h"
#include "testkit/process.h"

namespace tavrel::testkit {
Cert MakeCert(const std::filesystem::path& dir, std::string_view name, std::string_view key_type) {
  Cert c;
  c.cert_path = (dir / (std::string(name) + ".crt")).string();
  c.key_path = (dir / (std::string(name) + ".key")).string();
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-nodes", "-days", "2", "-subj",
                                   "/CN=" + std::string(name), "-keyout", c.key_path, "-out", c.cert_path};
  if (key_type == "ec") {
    argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  } else if (key_type == "p384") {
    argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp384r1"});
  } else if (key_type == "rsa") {
    argv.insert(argv.end(), {"-newkey", "rsa:2048"});
  } else {
    argv.insert(argv.end(), {"-newkey", std::string(key_type)});
  }
  auto r = Run(argv);
  if (r.exit_code != 0) throw std::runtime_error("testkit: openssl req: " + r.err);
  c.cert_pem = base::ReadFile(c.cert_path).value_or("");
  c.key_pem = base::ReadFile(c.key_path).value_or("");
  return c;
}

}  // namespace tavrel::testkit
