// The provider over real clients against the fake Xiaomi services: sign-in,
// the session file, restore, sign-out and listing.
#include "provider/mihome/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"

#include "base/encoding.h"
#include "base/files.h"
#include "live/errors.h"
#include "provider/mihome/mihome_testing.h"
#include "testkit/error_text.h"

namespace tavrel::provider::mihome {
namespace {

namespace fs = std::filesystem;

class ProviderTest : public ::testing::Test, public MiHomeFixture {
 protected:
  std::unique_ptr<Provider> NewProvider() {
    mihome::Options o;
    o.session_path = SessionPath();
    o.protector = protector_;
    o.client = MiHomeFixture::Options();
    o.region = [this] { return region_; };
    o.set_region = [this](const std::string& r) { region_ = r; };
    o.spec = spec_;
    return std::make_unique<Provider>(std::move(o));
  }
  fs::path SessionPath() const { return dir_.path() / "data" / "session.json"; }
  static const Sentinel* SentinelOf(const std::function<void()>& f) {
    const Sentinel* s = nullptr;
    testkit::ErrorText(f, &s);
    return s;
  }
  provider::Credentials Creds(std::string password = "right password") {
    return {{"username", "user@example.com"}, {"password", std::move(password)}};
  }
  std::string region_;
  std::shared_ptr<SpecStore> spec_;
};

TEST_F(ProviderTest, SignInSavesRestoreSignsInAgainSignOutForgets) {
  auto p = NewProvider();
  EXPECT_FALSE(p->Ready());
  p->Restore();  // no file: signed out, no error
  EXPECT_FALSE(p->Ready());
  EXPECT_EQ(SentinelOf([&] { p->Cameras(); }), &live::kErrNotLoggedIn);

  p->SignIn(Creds());
  EXPECT_TRUE(p->Ready());
  EXPECT_EQ(p->GetAccount().user_id, "1001");
  ASSERT_TRUE(fs::exists(SessionPath()));
  EXPECT_EQ(base::ReadFile(SessionPath())->find(fake_.PassToken()), std::string::npos);

  auto q = NewProvider();
  q->Restore();
  EXPECT_TRUE(q->Ready());
  EXPECT_EQ(q->GetAccount().user_id, "1001");

  q->SignOut();
  EXPECT_FALSE(q->Ready());
  EXPECT_FALSE(fs::exists(SessionPath()));
  EXPECT_NO_THROW(q->SignOut());
}

TEST_F(ProviderTest, ARotatedTokenIsSavedAtRestore) {
  auto p = NewProvider();
  p->SignIn(Creds());
  const std::string before = *base::ReadFile(SessionPath());
  // Unchanged token: the file stays as it is.
  NewProvider()->Restore();
  EXPECT_EQ(*base::ReadFile(SessionPath()), before);
  fake_.RotateTokens(true);
  NewProvider()->Restore();
  EXPECT_NE(*base::ReadFile(SessionPath()), before);
  EXPECT_EQ(LoadSession(SessionPath(), protector_).pass_token, fake_.PassToken());
  // And one rotated by a refresh after a refused call.
  auto q = NewProvider();
  q->Restore();
  fake_.Unauthorized(1);
  const std::string mid = fake_.PassToken();
  q->Cameras();
  EXPECT_NE(fake_.PassToken(), mid);
  EXPECT_EQ(LoadSession(SessionPath(), protector_).pass_token, fake_.PassToken());
  // The saved token still signs in.
  fake_.RotateTokens(false);
  auto r = NewProvider();
  r->Restore();
  EXPECT_TRUE(r->Ready());
}

TEST_F(ProviderTest, RefusedTokenAtRestore) {
  NewProvider()->SignIn(Creds());
  fake_.RefuseTokens(true);
  auto p = NewProvider();
  EXPECT_TRUE(testkit::ErrorText([&] { p->Restore(); }).starts_with("mihome: session rejected, login again: "));
  EXPECT_FALSE(p->Ready());
  EXPECT_EQ(SentinelOf([&] { p->ImportSession({"1001", "x"}); }), &provider::kErrAccountOrPassword);
}

TEST_F(ProviderTest, AnImportedSessionIsSavedSealedAndCurrent) {
  auto p = NewProvider();
  EXPECT_TRUE(p->CurrentSession().pass_token.empty());
  EXPECT_NE(testkit::ErrorText([&] { p->SavedSession(); }), "") << "nothing saved yet";
  // The service rotates the token at the import's sign-in: the new one is
  // what is kept and saved.
  fake_.RotateTokens(true);
  const std::string given = fake_.PassToken();
  p->ImportSession({"1001", given});
  ASSERT_TRUE(p->Ready());
  const std::string rotated = fake_.PassToken();
  ASSERT_NE(rotated, given);
  EXPECT_EQ(p->CurrentSession().user_id, "1001");
  EXPECT_EQ(p->CurrentSession().pass_token, rotated);
  EXPECT_EQ(p->SavedSession().pass_token, rotated);
  const std::string file = *base::ReadFile(SessionPath());
  for (const std::string& token : {given, rotated}) {
    EXPECT_EQ(file.find(token), std::string::npos) << "pass token in clear";
    EXPECT_EQ(file.find(base::Base64Encode(base::AsBytes(token))), std::string::npos) << "pass token in base64";
  }
  EXPECT_EQ((fs::status(SessionPath()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  fake_.RotateTokens(false);
  auto q = NewProvider();
  q->Restore();
  EXPECT_TRUE(q->Ready());

  // A refused import keeps the signed-in backend and the saved file.
  fake_.RefuseTokens(true);
  EXPECT_EQ(SentinelOf([&] { p->ImportSession({"1001", "x"}); }), &provider::kErrAccountOrPassword);
  EXPECT_TRUE(p->Ready());
  EXPECT_EQ(*base::ReadFile(SessionPath()), file);

  // Sealed under another machine key, the file names no saved session.
  mihome::Options other;
  other.session_path = SessionPath();
  other.protector.emplace(dir_.path() / "other-key" / "machine.key");
  other.client = MiHomeFixture::Options();
  EXPECT_NE(testkit::ErrorText([&] { Provider(std::move(other)).SavedSession(); }), "");
}

TEST_F(ProviderTest, OnlyAFolderMadeForTheSessionIsNarrowed) {
  const struct {
    fs::path folder;
    bool exists;
    fs::perms after;
  } cases[] = {
      {dir_.path() / "shared", true, fs::perms(0755)},
      {dir_.path() / "new" / "deeper", false, fs::perms(0700)},
  };
  for (const auto& c : cases) {
    if (c.exists) {
      fs::create_directories(c.folder);
      fs::permissions(c.folder, fs::perms(0755));
    }
    mihome::Options o;
    o.session_path = c.folder / "s.json";
    o.protector = protector_;
    o.client = MiHomeFixture::Options();
    Provider p(std::move(o));
    p.SignIn(Creds());
    EXPECT_EQ(fs::status(c.folder).permissions() & fs::perms::all, c.after) << c.folder;
    EXPECT_EQ(fs::status(c.folder / "s.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(p.SavedSession().user_id, "1001");
  }
}

TEST_F(ProviderTest, SignInErrors) {
  auto p = NewProvider();
  struct Case {
    provider::Credentials creds;
    std::string error;
  } cases[] = {
      {{{"username", "u"}}, "provider: username and password are required"},
      {{{"username", "u"}, {"password", std::string(257, 'p')}}, "provider: username and password are required"},
      {{{"username", "u"}, {"password", "p"}, {"region", "eu"}}, "provider: region is one of cn, de, i2, ru, sg, us"},
      {Creds("wrong"), "provider: account or password not accepted"},
  };
  for (const auto& k : cases) EXPECT_EQ(testkit::ErrorText([&] { p->SignIn(k.creds); }), k.error);
  EXPECT_EQ(SentinelOf([&] { p->Answer("email", "1"); }), &provider::kErrNoPendingChallenge);
}

TEST_F(ProviderTest, ChallengesThroughTheContract) {
  fake_.RequireCode(4, "99");
  auto p = NewProvider();
  try {
    p->SignIn(Creds());
    FAIL();
  } catch (const provider::Challenge& c) {
    EXPECT_EQ(c.kind(), "phone");
    EXPECT_EQ(c.target(), "+1******42");
  }
  EXPECT_EQ(SentinelOf([&] { p->Answer("captcha", "x"); }), &provider::kErrNoPendingChallenge);
  EXPECT_EQ(SentinelOf([&] { p->Answer("phone", "1"); }), &provider::kErrCodeNotAccepted);
  p->Answer("phone", "99");
  EXPECT_TRUE(p->Ready());
  EXPECT_TRUE(fs::exists(SessionPath()));
}

TEST_F(ProviderTest, RegionsAndPartialListings) {
  auto add = [&](std::string did, std::string region) {
    testkit::FakeMiDevice d;
    d.did = std::move(did);
    d.model = "isa.camera.hlc7";
    d.region = std::move(region);
    fake_.AddDevice(d);
  };
  add("1", "cn");
  add("2", "de");
  add("3", "us");
  auto p = NewProvider();
  p->SignIn(Creds());
  auto [all, complete] = p->Cameras();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_TRUE(complete);
  fake_.FailRegion("us");
  auto [some, partial] = p->Cameras();
  EXPECT_EQ(some.size(), 2u);
  EXPECT_FALSE(partial);

  p->SignIn({{"username", "user@example.com"}, {"password", "right password"}, {"region", "de"}});
  EXPECT_EQ(p->GetAccount().details["region"], "de");
  auto [de, de_complete] = p->Cameras();
  ASSERT_EQ(de.size(), 1u);
  EXPECT_EQ(de[0].did, "2");
  fake_.FailRegion("de");
  EXPECT_EQ(testkit::ErrorText([&] { p->Cameras(); }), "mihome: no region of the Mi Home cloud answered");
  // An empty region clears it: all six are asked again.
  p->SignIn({{"username", "user@example.com"}, {"password", "right password"}, {"region", ""}});
  EXPECT_TRUE(p->GetAccount().details["region"].is_null());
  EXPECT_EQ(p->Cameras().first.size(), 1u);
}

TEST_F(ProviderTest, ASessionThatCannotBeSavedStillSignsIn) {
  fs::create_directories(SessionPath());  // a folder where the file should go
  auto p = NewProvider();
  p->SignIn(Creds());
  EXPECT_TRUE(p->Ready());
  // An import whose file cannot be written keeps the old backend.
  auto q = NewProvider();
  EXPECT_NE(testkit::ErrorText([&] { q->ImportSession({"1001", fake_.PassToken()}); }), "");
  EXPECT_FALSE(q->Ready());
}

// The MIoT specification service is a setting: the provider keeps its cache
// in the given folder and fetches from the given address, and "-" turns
// the cache off.
TEST_F(ProviderTest, TheSpecServiceIsASetting) {
  fake_.SetSpecIndex({{{"model", "n.camera.z"}, {"version", 1}, {"type", "urn:t:z"}}});
  fake_.SetSpec("urn:t:z", json::Json::parse(R"({"type":"urn:t:z","services":[]})"));
  provider::Camera cam;
  cam.model = "n.camera.z";
  for (const std::string url : {fake_.SpecBase(), std::string("-")}) {
    mihome::Options o;
    o.client = MiHomeFixture::Options();
    o.spec_dir = dir_.path() / ("spec" + std::to_string(url.size()));
    o.miot_spec_url = url;
    Provider p(std::move(o));
    const ProbeReport report = p.Probe({}, cam, nullptr, {});
    ASSERT_FALSE(report.steps.empty());
    EXPECT_EQ(report.steps[0].name, "spec");
    if (url == "-") {
      EXPECT_FALSE(report.steps[0].ok);
      EXPECT_EQ(report.steps[0].detail, "MIoT spec not available: mihome: no MIoT spec store");
      EXPECT_FALSE(fs::exists(dir_.path() / "spec1"));
    } else {
      EXPECT_TRUE(report.steps[0].ok) << report.steps[0].detail;
      EXPECT_EQ(report.steps[0].detail, "urn:t:z");
      EXPECT_FALSE(fs::is_empty(dir_.path() / ("spec" + std::to_string(url.size()))));
    }
  }
}

TEST_F(ProviderTest, ListingPrefetchesSpecsThatCapabilitiesThenUse) {
  fake_.SetSpecIndex({{{"model", "n.camera.z"}, {"version", 1}, {"type", "urn:t:z"}}});
  fake_.SetSpec("urn:t:z", json::Json::parse(R"({"services":[{"iid":1,"type":"urn:a:service:cruise:1"}]})"));
  spec_ = std::make_shared<SpecStore>(
      SpecStoreOptions{.dir = dir_.path() / "miot-spec", .url = fake_.SpecBase(), .ca_file = ca_file_});
  testkit::FakeMiDevice d;
  d.did = "7";
  d.model = "n.camera.z";
  fake_.AddDevice(d);
  auto p = NewProvider();
  provider::Camera cam;
  cam.model = "n.camera.z";
  cam.firmware = "4.1";
  EXPECT_EQ(p->GetCapabilities(cam).source, "default");
  p->SignIn(Creds());
  p->Cameras();
  for (int k = 0; k < 500 && !spec_->Cached("n.camera.z"); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto caps = p->GetCapabilities(cam);
  EXPECT_EQ(caps.source, "spec");
  EXPECT_TRUE(caps.ptz.has_value());
  EXPECT_EQ(p->StreamFingerprint(cam), "n.camera.z|4.1");
  EXPECT_EQ(p->StreamLevels({}, cam).size(), 6u);
}

}  // namespace
}  // namespace tavrel::provider::mihome
