#include "xiaomi/legacy/camera_url.h"

#include <gtest/gtest.h>

#include "testkit/error_text.h"
#include "xiaomi/legacy/errors.h"

namespace tavrel::xiaomi::legacy {
namespace {

TEST(CameraUrlTest, FirstValueOfEachKey) {
  const CameraUrl u = ParseCameraUrl(
      "xiaomi://192.0.2.7?model=chuangmi.camera.v2&model=other&uid=UID1&password=p%26w&subtype=hd&vendor=");
  EXPECT_EQ(u.host, "192.0.2.7");
  EXPECT_EQ(u.model, "chuangmi.camera.v2");
  EXPECT_EQ(u.uid, "UID1");
  EXPECT_EQ(u.password, "p&w");
  EXPECT_EQ(u.subtype, "hd");
  EXPECT_FALSE(u.has_sign);

  const CameraUrl s = ParseCameraUrl("xiaomi://192.0.2.7:10001?sign=&client_public=aa&client_private=bb&device_public=cc");
  EXPECT_EQ(s.host, "192.0.2.7:10001");
  EXPECT_TRUE(s.has_sign);  // present, even empty
  EXPECT_EQ(s.model, "");
  EXPECT_EQ(s.client_private, "bb");
}

TEST(CameraUrlTest, RefusesTextWithoutAHost) {
  for (const char* url : {"", "not a url", "xiaomi:?model=x", "xiaomi:///path"}) {
    const Sentinel* s = nullptr;
    testkit::ErrorText([&] { ParseCameraUrl(url); }, &s);
    EXPECT_EQ(s, &kErrBadUrl) << url;
  }
}

}  // namespace
}  // namespace tavrel::xiaomi::legacy
