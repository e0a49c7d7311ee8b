#include "cloud/identity.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "platform/dataprotect.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::cloud {
namespace {

base::Bytes Seed(uint8_t fill) { return base::Bytes(32, fill); }

bool Verify(const Identity& id, std::string_view text, std::string_view sig_b64) {
  auto sig = base::Base64UrlDecode(sig_b64);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, id.PublicKey().data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = sig && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const uint8_t*>(text.data()),
                             text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(Identity, DerivedValuesAreStable) {
  auto a = Identity::FromSeed(Seed(7));
  auto b = Identity::FromSeed(Seed(7));
  EXPECT_EQ(a->WorkerId(), b->WorkerId());
  EXPECT_EQ(a->WorkerId().size(), 32u);
  std::string fp = a->KeyFingerprint();
  ASSERT_EQ(fp.size(), 19u);
  EXPECT_EQ(fp[4], '-');
  std::string digits = fp.substr(0, 4) + fp.substr(5, 4) + fp.substr(10, 4) + fp.substr(15, 4);
  EXPECT_EQ(digits, a->WorkerId().substr(0, 16));
  EXPECT_NE(a->WorkerId(), Identity::FromSeed(Seed(8))->WorkerId());
}

TEST(Identity, AuthHeaderSignsLabelIdTimeNonceMethodAndPath) {
  auto id = Identity::FromSeed(Seed(1));
  std::string h1 = id->AuthHeader("POST", "/v1/workers/a%20b", 1'700'000'000'999);
  std::string h2 = id->AuthHeader("POST", "/v1/workers/a%20b", 1'700'000'000'001);
  EXPECT_NE(h1, h2);  // fresh nonce each time
  const std::string prefix = "TavRel-Worker id=" + id->WorkerId() + ",ts=1700000000,nonce=";
  ASSERT_EQ(h1.rfind(prefix, 0), 0u) << h1;
  std::string nonce = h1.substr(prefix.size(), 22);
  ASSERT_EQ(h1.substr(prefix.size() + 22, 5), ",sig=");
  std::string sig = h1.substr(prefix.size() + 27);
  EXPECT_EQ(sig.size(), 86u);
  std::string text = std::string(kRequestSigningLabel) + id->WorkerId() + "\n1700000000\n" + nonce +
                     "\nPOST\n/v1/workers/a%20b";
  EXPECT_TRUE(Verify(*id, text, sig));
  EXPECT_FALSE(Verify(*id, text + "x", sig));
  EXPECT_EQ(kRequestSigningLabel.size(), 22u);
  EXPECT_EQ(kAnswerSigningLabel.size(), 17u);
}

TEST(Identity, AnswerSignatureCoversSessionAndDigest) {
  auto id = Identity::FromSeed(Seed(2));
  std::string sig = id->SignAnswer("sess1", "");
  // SHA-256 of the empty text.
  std::string text = std::string(kAnswerSigningLabel) +
                     "sess1\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(Verify(*id, text, sig));
}

class IdentityFile : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  platform::DataProtector sealer_{dir_ / "machine.key"};
  std::filesystem::path path_ = dir_ / "data" / "identity.json";
};

TEST_F(IdentityFile, CreatedOnceSealedAndReloaded) {
  auto created = Identity::LoadOrCreate(path_, sealer_);
  auto text = base::ReadFile(path_);
  ASSERT_TRUE(text);
  auto doc = json::Parse(*text);
  EXPECT_TRUE(doc.contains("sealed_private_key"));
  EXPECT_FALSE(doc.contains("private_key"));  // the seed is never on disk in the clear
  auto loaded = Identity::LoadOrCreate(path_, sealer_);
  EXPECT_EQ(loaded->WorkerId(), created->WorkerId());
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(IdentityFile, LoadTable) {
  std::string seed = base::Base64UrlEncode(Seed(9));
  struct Case {
    std::string content;
    const char* error;  // nullptr: loads
  } cases[] = {
      {R"({"private_key":")" + seed + R"("})", nullptr},
      {R"({"private_key":")" + seed + R"(","note":"extra"})", nullptr},
      {R"({"private_key":")" + seed + R"(="})", "is corrupt"},
      {R"({"private_key":")" + base::Base64Encode(Seed(0xfb)) + R"("})", "is corrupt"},
      {R"({"private_key":")" + base::Base64UrlEncode(base::Bytes(31, 1)) + R"("})", "is corrupt"},
      {R"({"private_key":")" + base::Base64UrlEncode(base::Bytes(33, 1)) + R"("})", "is corrupt"},
      {R"({})", "is corrupt"},
      {R"({"private_key":7})", "is corrupt"},
      {R"({"sealed_private_key":"AAAA"})", "is corrupt"},
      {R"(not json)", "identity " },
      {R"({"private_key":")" + seed + R"("} trailing)", "identity "},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(path_.parent_path());
    base::WriteFileAtomic(path_, c.content);
    try {
      auto id = Identity::LoadOrCreate(path_, sealer_);
      EXPECT_EQ(c.error, nullptr) << c.content;
      EXPECT_EQ(id->WorkerId(), Identity::FromSeed(Seed(9))->WorkerId());
    } catch (const Error& e) {
      ASSERT_NE(c.error, nullptr) << c.content << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path_.string()), std::string::npos) << e.what();
    }
    // A corrupt file is never replaced.
    EXPECT_EQ(base::ReadFile(path_), c.content);
  }
}

TEST_F(IdentityFile, SealsThatDoNotOpenSayWhatToDo) {
  const auto key = dir_ / "machine.key";
  struct Case {
    const char* name;
    std::function<void()> spoil;  // what happened to the machine key
    const Sentinel* sentinel;
    const char* advice;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(key); }, &platform::kErrNoMachineKey, "restore that key file"},
      {"readable by others", [&] { std::filesystem::permissions(key, std::filesystem::perms::others_read,
                                                                 std::filesystem::perm_options::add); },
       &platform::kErrForeignMachineKey, "run the hub as the account that owns it"},
      {"replaced", [&] { base::WriteFileAtomic(key, std::string(64, 'a') + "\n"); }, &platform::kErrUnprotect,
       "restore the key it was sealed under"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    const std::string worker = Identity::LoadOrCreate(path_, sealer_)->WorkerId();
    const auto stored = base::ReadFile(path_);
    const auto good_key = base::ReadFile(key);
    c.spoil();
    try {
      Identity::LoadOrCreate(path_, sealer_);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      const std::string text = e.what();
      EXPECT_TRUE(e.Is(*c.sentinel)) << c.name << ": " << text;
      EXPECT_EQ(text.find("corrupt"), std::string::npos) << text;
      EXPECT_NE(text.find(c.advice), std::string::npos) << text;
      EXPECT_NE(text.find("keep the identity file"), std::string::npos) << text;
      EXPECT_NE(text.find(path_.string()), std::string::npos) << text;
    }
    EXPECT_EQ(base::ReadFile(path_), stored) << c.name;  // never replaced
    // With its key back, the same identity opens again.
    std::filesystem::remove(key);
    base::WriteFileAtomic(key, *good_key);
    EXPECT_EQ(Identity::LoadOrCreate(path_, sealer_)->WorkerId(), worker) << c.name;
  }
}

TEST(IdentityMachineKey, TheServiceAndTheConsoleFindTheSameKey) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  const auto data = dir / "data";
  // The console, run from a login shell, creates the identity...
  env.Set("XDG_STATE_HOME", (dir / "login-state").string());
  env.Set("HOME", (dir / "home").string());
  const std::string worker =
      Identity::LoadOrCreate(data / "identity.json", platform::DataProtector::ForDataDir(data))->WorkerId();
  // ...and the service, started with another environment, opens it.
  env.Set("XDG_STATE_HOME", std::nullopt);
  env.Set("HOME", "/nonexistent");
  EXPECT_EQ(Identity::LoadOrCreate(data / "identity.json", platform::DataProtector::ForDataDir(data))->WorkerId(),
            worker);
  EXPECT_TRUE(std::filesystem::exists(platform::MachineKeyPath(data)));
}

TEST(IdentityMachineKey, IdentitiesSealedUnderThePerAccountKeyStillOpen) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  env.Set("XDG_STATE_HOME", (dir / "login-state").string());
  const auto data = dir / "data";
  // Written by an earlier version, under the per-account key.
  const std::string worker =
      Identity::LoadOrCreate(data / "identity.json", platform::DataProtector(platform::DefaultMachineKeyPath()))
          ->WorkerId();
  EXPECT_EQ(Identity::LoadOrCreate(data / "identity.json", platform::DataProtector::ForDataDir(data))->WorkerId(),
            worker);
  // The key now sits in the data directory's own place.
  env.Set("XDG_STATE_HOME", (dir / "elsewhere").string());
  EXPECT_EQ(Identity::LoadOrCreate(data / "identity.json", platform::DataProtector::ForDataDir(data))->WorkerId(),
            worker);
}

TEST_F(IdentityFile, ConcurrentFirstStartsAgreeOnOneIdentity) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        ids[i] = Identity::LoadOrCreate(path_, sealer_)->WorkerId();
      } catch (const Error&) {
        ids[i] = Identity::LoadOrCreate(path_, sealer_)->WorkerId();  // lost the race: load the winner's
      }
    });
  }
  for (auto& t : threads) t.join();
  auto stored = Identity::LoadOrCreate(path_, sealer_)->WorkerId();
  for (const auto& id : ids) EXPECT_EQ(id, stored);
}

}  // namespace
}  // namespace tavrel::cloud
