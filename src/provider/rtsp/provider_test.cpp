#include "provider/rtsp/provider.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "testkit/error_text.h"
#include "testkit/tempdir.h"

namespace tavrel::provider::rtsp {
namespace {

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() : db_(store::Store::Open(dir_.path())) {}

  std::unique_ptr<Provider> Make() {
    Options o;
    o.store = db_.get();
    o.probe = [](const std::string&, uint16_t) { return true; };
    o.dial = [this](const std::string& url, std::stop_token) -> std::shared_ptr<live::Producer> {
      dialled_.push_back(url);
      // Carries the URL as given, secret included: the stream's status must
      // not.
      throw Error("rtsp: connect " + url + ": Connection refused");
    };
    return std::make_unique<Provider>(std::move(o));
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::Store> db_;
  std::vector<std::string> dialled_;
};

TEST_F(ProviderTest, NoAccount) {
  auto p = Make();
  const Info info = p->GetInfo();
  EXPECT_EQ(info.id, "rtsp");
  EXPECT_EQ(info.name, "RTSP / ONVIF");
  EXPECT_EQ(info.kind, "manual");
  EXPECT_EQ(info.capabilities, (std::vector<std::string>{"manual_cameras", "onvif", "sd_stream"}));
  EXPECT_TRUE(p->Ready());
  EXPECT_FALSE(p->GetAccount().signed_in);
  for (auto f : std::vector<std::function<void()>>{[&] { p->SignIn({}); }, [&] { p->SignOut(); },
                                                   [&] { p->Validate({}); }, [&] { p->Answer("captcha", "x"); }}) {
    const Sentinel* s = nullptr;
    EXPECT_EQ(testkit::ErrorText(f, &s), "provider: no account");
    EXPECT_EQ(s, &kErrNoAccount);
  }
}

TEST_F(ProviderTest, RefusalsAreTheContractsInvalid) {
  auto p = Make();
  Connection c;
  c.name = "x";
  c.url = "rtsp://8.8.8.8/";
  try {
    p->Add(c);
    FAIL();
  } catch (const Invalid& e) {
    EXPECT_EQ(e.message(), "the camera must be on the local network");
  }
  EXPECT_THROW(p->ProbeCamera({}, "nope", "192.168.1.2", 0, "", ""), Invalid);
}

TEST_F(ProviderTest, StreamDialsTheStoredCameraEachTime) {
  auto p = Make();
  Connection c;
  c.name = "Hall";
  c.url = "rtsp://admin:pw@192.168.1.10/live";
  c.sd_url = "rtsp://192.168.1.10/sub";
  const Camera cam = p->Add(c);
  auto main = p->Stream(cam, StreamOptions{"main"});
  auto sub = p->Stream(cam, StreamOptions{"sub"});
  const std::string err = testkit::ErrorText([&] { main->Subscribe([](const live::Frame&) {}, false); });
  EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
  EXPECT_EQ(main->Status().last_error, "rtsp: connect rtsp://[redacted]@[address]/live: Connection refused");
  testkit::ErrorText([&] { sub->Subscribe([](const live::Frame&) {}, false); });
  // An edit applies from the next connection on.
  Connection edit;
  edit.username = "admin";
  p->Update(cam.did, edit, std::string("new"));
  testkit::ErrorText([&] { main->Subscribe([](const live::Frame&) {}, false); });
  EXPECT_EQ(dialled_, (std::vector<std::string>{"rtsp://admin:pw@192.168.1.10/live", "rtsp://admin:pw@192.168.1.10/sub",
                                               "rtsp://admin:new@192.168.1.10/live"}));
  main->Close();
  sub->Close();
}

}  // namespace
}  // namespace tavrel::provider::rtsp
