#include "xiaomi/legacy/models.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testkit/error_text.h"
#include "xiaomi/legacy/errors.h"

namespace tavrel::xiaomi::legacy {
namespace {

std::string Text(const tutk::Bytes& b) { return std::string(b.begin(), b.end()); }

// The commands as "id body" lines, binary bodies in hex.
std::vector<std::string> Lines(const std::vector<tutk::Command>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    const bool text = !c.body.empty() && c.body[0] == '{';
    out.push_back(std::to_string(c.id) + " " + (text ? Text(c.body) : base::HexEncode(c.body)));
  }
  return out;
}

CameraUrl Url(std::string model, bool has_sign = false) {
  CameraUrl u;
  u.model = std::move(model);
  u.password = "cloudpass";
  u.has_sign = has_sign;
  u.client_public = "ab12";
  u.sign = "c2lnbg==";
  return u;
}

TEST(ModelsTest, LoginsByModel) {
  struct Case {
    std::string model;
    std::string user, password;
  };
  for (const Case& c : {Case{"chuangmi.camera.v2", "admin", "cloudpass"},
                        Case{"chuangmi.camera.xiaobai", "admin", "cloudpass"},
                        Case{"isa.camera.df3", "admin", ""}, Case{"isa.camera.isc5", "admin", ""}}) {
    SCOPED_TRACE(c.model);
    const Login l = LoginFor(Url(c.model));
    EXPECT_EQ(l.user, c.user);
    EXPECT_EQ(l.password, c.password);
  }
  // Signed cameras log in with the key-exchange identity, whatever the model.
  for (const char* model : {"chuangmi.camera.ipc019e", "loock.cateye.v01", "isa.camera.df3"}) {
    const Login l = LoginFor(Url(model, true));
    EXPECT_EQ(l.user, R"({"public_key":"ab12","sign":"c2lnbg==","account":"admin"})");
    EXPECT_EQ(l.password, "");
  }
  // Cloud text cannot break out of its JSON string.
  CameraUrl odd = Url("chuangmi.camera.v2", true);
  odd.sign = R"(x","account":"root)";
  EXPECT_EQ(LoginFor(odd).user, R"({"public_key":"ab12","sign":"x\",\"account\":\"root","account":"admin"})");
}

TEST(ModelsTest, UnsignedModelsOutsideTheListAreRefused) {
  // loock.cateye.v01 is sent down the legacy path by the camera list, yet
  // has no login here: kept as the firmware behaves, a product question.
  for (const char* model : {"chuangmi.camera.ipc019e", "loock.cateye.v01", ""}) {
    SCOPED_TRACE(model);
    try {
      LoginFor(Url(model));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrUnsupportedModel));
      EXPECT_EQ(std::string(e.what()), std::string("xiaomi: unsupported model: ") + model);
    }
  }
}

TEST(ModelsTest, StartCommandsByModelAndQuality) {
  struct Case {
    std::string model, quality;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"chuangmi.camera.v2", "", {"768 {}", "511 {}", R"(800 {"videoquality":3})"}},
      {"chuangmi.camera.v2", "sd", {"768 {}", "511 {}", R"(800 {"videoquality":1})"}},
      {"chuangmi.camera.ipc019e", "auto", {"768 {}", "511 {}", R"(800 {"videoquality":0})"}},
      {"chuangmi.camera.ipc019e", "5", {"768 {}", "511 {}", R"(800 {"videoquality":5})"}},
      {"lumi.camera.gwagl01", "", {"511 {}", R"(1541 {"channel":0})", "1796 {}"}},
      {"lumi.camera.gwagl01", "hd", {"511 {}", R"(1541 {"channel":1})", "1796 {}"}},
      {"lumi.camera.gwagl01", "sd", {"511 {}", R"(1541 {"channel":2})", "1796 {}"}},
      {"lumi.camera.gwagl01", "7", {"511 {}", R"(1541 {"channel":7})", "1796 {}"}},
      {"chuangmi.camera.xiaobai", "", {"768 {}", "800 0000000001000000", "511 {}"}},
      {"chuangmi.camera.xiaobai", "hd", {"768 {}", "800 0000000002000000", "511 {}"}},
      {"chuangmi.camera.xiaobai", "sd", {"768 {}", "800 0000000004000000", "511 {}"}},
      {"chuangmi.camera.xiaobai", "auto", {"768 {}", "800 00000000ff000000", "511 {}"}},
      {"chuangmi.camera.xiaobai", "other", {"768 {}", "800 0000000000000000", "511 {}"}},
      {"isa.camera.df3", "hd", {}},
      {"isa.camera.isc5", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.quality);
    EXPECT_EQ(Lines(StartCommands(c.model, c.quality)), c.want);
  }
  for (const char* model : {"loock.cateye.v01", "chuangmi.camera.ipc009"}) {
    EXPECT_EQ(testkit::ErrorText([&] { StartCommands(model, ""); }), std::string("xiaomi: unsupported model: ") + model);
  }
  EXPECT_EQ(Lines(StopCommands()), (std::vector<std::string>{"767 {}", "767 0000000000000000"}));
}

}  // namespace
}  // namespace tavrel::xiaomi::legacy
