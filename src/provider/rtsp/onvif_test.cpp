#include "provider/rtsp/onvif.h"

#include <gtest/gtest.h>

namespace tavrel::provider::rtsp {
namespace {

TEST(Onvif, PasswordDigest) {
  // base64(SHA-1(nonce + created + password)) as the UsernameToken profile defines it.
  EXPECT_EQ(PasswordDigest("0123456789abcdef", "2026-01-02T03:04:05Z", "pass"), "X6aLcd+pQQYuLi1668RSevksQQw=");
}

TEST(Onvif, DeadlineLeft) {
  EXPECT_EQ(Deadline{}.Left(std::chrono::milliseconds(3000)).count(), 3000);
  EXPECT_EQ(Deadline::In(std::chrono::milliseconds(-1)).Left(std::chrono::milliseconds(3000)).count(), 0);
  std::stop_source stop;
  Deadline d = Deadline::In(std::chrono::hours(1), stop.get_token());
  EXPECT_FALSE(d.Passed());
  stop.request_stop();
  EXPECT_TRUE(d.Passed());
  EXPECT_THROW(OnvifCall(d, "http://192.168.1.2/onvif/device_service", "", "", "<x/>"), Error);
}

}  // namespace
}  // namespace tavrel::provider::rtsp
