#include "httpserver/tls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::httpserver {
namespace {

base::Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// A key's point is the same whether its certificate carries it compressed
// or not, and comes out uncompressed.
TEST(CertEcPointTest, CompressedAndUncompressedCertificatesGiveOnePoint) {
  testkit::TempDir dir;
  struct Case {
    std::string curve;
    size_t point_size;
  } cases[] = {{"prime256v1", 65}, {"secp384r1", 97}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curve);
    auto path = [&](std::string_view name) { return (dir.path() / (c.curve + std::string(name))).string(); };
    auto certificate = [&](const std::string& key, std::string_view name) {
      EXPECT_EQ(testkit::Run({"openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=t", "-days", "1",
                              "-outform", "DER", "-out", path(name)})
                    .exit_code,
                0);
      return CertEcPoint(ReadFile(path(name)));
    };
    ASSERT_EQ(
        testkit::Run({"openssl", "ecparam", "-name", c.curve, "-genkey", "-noout", "-out", path(".key")}).exit_code, 0);
    ASSERT_EQ(testkit::Run({"openssl", "ec", "-in", path(".key"), "-conv_form", "compressed", "-out", path(".ckey")})
                  .exit_code,
              0);
    base::Bytes uncompressed = certificate(path(".key"), ".u.der");
    base::Bytes compressed = certificate(path(".ckey"), ".c.der");
    ASSERT_EQ(uncompressed.size(), c.point_size);
    EXPECT_EQ(uncompressed[0], 0x04);
    EXPECT_EQ(compressed, uncompressed);
  }
  EXPECT_TRUE(CertEcPoint(base::Bytes{0x30, 0x03, 0x02, 0x01, 0x00}).empty());
}

}  // namespace
}  // namespace tavrel::httpserver
