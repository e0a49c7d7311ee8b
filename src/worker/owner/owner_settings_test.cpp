#include "worker/owner/owner_service_testing.h"

namespace tavrel::worker {
namespace {

using OwnerSettingsTest = OwnerServiceTest;

TEST_F(OwnerSettingsTest, ReadsAndChangesTheTwoPreferences) {
  auto r = Call("GET", "/v1/owner");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json::Parse(R"({"locale":null,"hide_names_in_notifications":false})"));

  r = Call("PUT", "/v1/owner", R"({"locale":"vi-VN"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["locale"], "vi-VN");
  r = Call("PUT", "/v1/owner", R"({"hide_names_in_notifications":true})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["locale"], "vi-VN");  // untouched
  EXPECT_EQ(r.body["hide_names_in_notifications"], true);
  EXPECT_EQ(Store().Meta("hide_names_in_notifications"), "true");
  EXPECT_EQ(Call("GET", "/v1/owner").body, r.body);
}

TEST_F(OwnerSettingsTest, RefusalsChangeNothing) {
  ASSERT_EQ(Call("PUT", "/v1/owner", R"({"locale":"en"})").status, 200);
  const struct {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"{}", 422, "nothing to change"},
      {R"({"locale":null})", 422, "nothing to change"},
      {R"({"locale":"english"})", 422, "locale must be a BCP 47 tag such as en or vi-VN"},
      {R"({"locale":""})", 422, "locale must be a BCP 47 tag such as en or vi-VN"},
      {R"({"locale":"vi-VN-a"})", 422, "locale must be a BCP 47 tag such as en or vi-VN"},
      {R"({"locale":"en","x":1})", 422, nullptr},
      {R"({"hide_names_in_notifications":"yes"})", 422, nullptr},
      {R"([1])", 422, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = Call("PUT", "/v1/owner", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.message) {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
    }
  }
  EXPECT_EQ(Store().Meta("owner_locale"), "en");
  EXPECT_EQ(Store().Meta("hide_names_in_notifications"), "");
}

TEST_F(OwnerSettingsTest, OnlyTheOwnerReachesThem) {
  role_ = Role::kViewer;
  EXPECT_EQ(Call("GET", "/v1/owner").status, 403);
  EXPECT_EQ(Call("PUT", "/v1/owner", R"({"locale":"en"})").status, 403);
  EXPECT_EQ(Call("GET", "/v1/metrics").status, 403);
}

}  // namespace
}  // namespace tavrel::worker
