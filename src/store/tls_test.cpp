#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "base/files.h"
#include "store/test_fixture.h"

namespace tavrel::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;
using ::testing::HasSubstr;

const std::string kName = "0123456789abcdef0123456789abcdef";

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST_F(StoreTest, CertificateIsWhatOpenSslExpects) {
  TlsCertificate cert = store_->LoadOrCreateTLS(kName);
  EXPECT_EQ(cert.common_name, kName);
  EXPECT_FALSE(cert.cert_der.empty());
  for (const char* f : {"tls.crt", "tls.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat((DataDir() / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_TRUE(cert.key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));

  std::string text = Shell("openssl x509 -noout -text -in " + (DataDir() / "tls.crt").string());
  EXPECT_THAT(text, HasSubstr("Subject: CN = " + kName));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = " + kName));
  EXPECT_THAT(text, HasSubstr("id-ecPublicKey"));
  EXPECT_THAT(text, HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(text, HasSubstr("DNS:" + kName + ".tavrel.local"));
  EXPECT_THAT(text, HasSubstr("Digital Signature"));
  EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication"));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
  EXPECT_THAT(text, HasSubstr("ecdsa-with-SHA256"));
  // Self-signed and valid now.
  std::string crt = (DataDir() / "tls.crt").string();
  EXPECT_THAT(Shell("openssl verify -CAfile " + crt + " -partial_chain " + crt + " 2>&1"), HasSubstr(": OK"));
  // The key is the certificate's.
  EXPECT_EQ(Shell("openssl pkey -in " + (DataDir() / "tls.key").string() + " -pubout"),
            Shell("openssl x509 -noout -pubkey -in " + crt));
  // Ten years ahead, give or take the calendar.
  int64_t now_ms = static_cast<int64_t>(::time(nullptr)) * 1000;
  int64_t years = (cert.not_after_ms - now_ms) / (1000LL * 86400 * 365);
  EXPECT_EQ(years, 10);
}

TEST_F(StoreTest, CertificateIsReusedForTheSameName) {
  TlsCertificate first = store_->LoadOrCreateTLS(kName);
  TlsCertificate again = store_->LoadOrCreateTLS(kName);
  EXPECT_EQ(again.cert_pem, first.cert_pem);
  EXPECT_EQ(again.key_pem, first.key_pem);
  TlsCertificate renamed = store_->LoadOrCreateTLS("fedcba9876543210fedcba9876543210");
  EXPECT_NE(renamed.cert_pem, first.cert_pem);
  EXPECT_EQ(*base::ReadFile(DataDir() / "tls.crt"), renamed.cert_pem);
}

TEST_F(StoreTest, BrokenPairIsRemade) {
  TlsCertificate first = store_->LoadOrCreateTLS(kName);
  // Another key beside the certificate, as a crash between the renames
  // would leave; then damaged texts.
  auto other = Store::Open(root_ / "other");
  TlsCertificate foreign = other->LoadOrCreateTLS(kName);
  struct Case {
    const char* name;
    std::string crt;
    std::string key;
  };
  for (const Case& c : {Case{"mismatched", first.cert_pem, foreign.key_pem},
                        Case{"truncated", first.cert_pem.substr(0, 100), first.key_pem},
                        Case{"garbage", "x", "y"}}) {
    base::WriteFileAtomic(DataDir() / "tls.crt", c.crt);
    base::WriteFileAtomic(DataDir() / "tls.key", c.key);
    base::WriteFileAtomic(DataDir() / "tls.key.tmp", "leftover");
    TlsCertificate made = store_->LoadOrCreateTLS(kName);
    EXPECT_NE(made.cert_pem, first.cert_pem) << c.name;
    EXPECT_EQ(store_->LoadOrCreateTLS(kName).cert_pem, made.cert_pem) << c.name;
    EXPECT_FALSE(fs::exists(DataDir() / "tls.key.tmp")) << c.name;
  }
  fs::remove(DataDir() / "tls.key");
  EXPECT_EQ(store_->LoadOrCreateTLS(kName).common_name, kName);
}

TEST_F(StoreTest, FailedCertificateWriteLeavesNoKeyBehind) {
  TlsCertificate first = store_->LoadOrCreateTLS(kName);
  // The certificate's temporary name is taken by a directory that cannot be
  // replaced, so the write fails after the new key was written.
  fs::create_directories(DataDir() / "tls.crt.tmp" / "busy");
  EXPECT_THROW(store_->LoadOrCreateTLS("fedcba9876543210fedcba9876543210"), Error);
  EXPECT_FALSE(fs::exists(DataDir() / "tls.key.tmp"));
  EXPECT_EQ(*base::ReadFile(DataDir() / "tls.key"), first.key_pem);  // the old pair stays
  EXPECT_EQ(store_->LoadOrCreateTLS(kName).cert_pem, first.cert_pem);
}

}  // namespace
}  // namespace tavrel::store
