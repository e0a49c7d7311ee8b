#include "sharing/viewer.h"

#include <gtest/gtest.h>

#include "sharing/schedule.h"
#include "sharing/test_signer.h"

namespace tavrel::sharing {
namespace {

using base::Bytes;

const std::string kWorker = "0123456789abcdef0123456789abcdef";
// SHA-256 of the empty string.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ViewerMessage, Layout) {
  std::string offer = OfferMessage("rtc_1", kWorker, 1700000000, "");
  EXPECT_EQ(offer.substr(offer.find('\n') + 1), "rtc_1\n" + kWorker + "\n1700000000\n" + kEmptyHash);
  std::string api = APIMessage("rtc_1", kWorker, 5, "req-9", "POST", "/v1/rules", {});
  std::string label = api.substr(0, api.find('\n') + 1);
  EXPECT_EQ(api.substr(label.size()), "rtc_1\n" + kWorker + "\n5\nreq-9\nPOST\n/v1/rules\n" + kEmptyHash);
  // Different purposes carry different labels, both ending in a line feed.
  EXPECT_NE(label, offer.substr(0, offer.find('\n') + 1));
  EXPECT_EQ(label.substr(0, 7), "tavrel-");
  EXPECT_NE(APIMessage("rtc_1", kWorker, 5, "req-9", "POST", "/v1/rules", base::AsBytes("{}")), api);
}

TEST(ViewerSig, Parse) {
  ViewerSig s = ParseViewerSig("v1.0.AQID");
  EXPECT_EQ(s.unix_s, 0);
  EXPECT_EQ(s.signature, (Bytes{1, 2, 3}));
  EXPECT_EQ(ParseViewerSig("v1.+17.").unix_s, 17);
  EXPECT_EQ(ParseViewerSig("v1.9223372036854775807.AQ").unix_s, INT64_MAX);

  std::string long_text = "v1.5." + std::string(508, 'A');  // 513 characters
  const std::string bad[] = {
      long_text, "v2.5.AQID",  "v1.05.AQID", "v1.-5.AQID", "v1.5.AQID.x", "v1.5", "v1..AQID", "v1.5.AQ==",
      "v1.5.A+/",  "v1.x5.AQID", "v1.5x.AQID", "",          "v1.9223372036854775808.AQ", "v1.+-5.AQ",
  };
  for (const std::string& text : bad) {
    try {
      ParseViewerSig(text);
      ADD_FAILURE() << text << ": accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kMalformed)) << text;
    }
  }
  EXPECT_NO_THROW(ParseViewerSig("v1.5." + std::string(507, 'A')));  // 512 characters
}

TEST(ViewerSig, TimeWindowEdges) {
  testing::TestKey key;
  const int64_t now_s = 1'700'000'000;
  auto message = [](int64_t t) { return OfferMessage("rtc_1", kWorker, t, "v=0\r\n"); };
  auto sig_at = [&](int64_t t) {
    return "v1." + std::to_string(t) + "." + base::Base64UrlEncode(key.SignRaw(base::AsBytes(message(t))));
  };
  // The hub's clock sits 999 ms into its second: whole seconds count.
  const int64_t now_ms = now_s * 1000 + 999;
  EXPECT_NO_THROW(CheckViewerSig(sig_at(now_s), key.Public(), now_ms, message));
  EXPECT_NO_THROW(CheckViewerSig(sig_at(now_s - 120), key.Public(), now_ms, message));
  EXPECT_NO_THROW(CheckViewerSig(sig_at(now_s + 120), key.Public(), now_ms, message));
  for (int64_t t : {now_s - 121, now_s + 121}) {
    try {
      CheckViewerSig(sig_at(t), key.Public(), now_ms, message);
      ADD_FAILURE() << t << ": accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kBadSignature));
      EXPECT_EQ(std::string(e.what()), "sharing: bad signature: time " + std::to_string(t) + " is off");
    }
  }
  // Right time, wrong message or key.
  auto other = [](int64_t t) { return OfferMessage("rtc_2", kWorker, t, "v=0\r\n"); };
  testing::TestKey stranger;
  for (auto check : {std::function<void()>([&] { CheckViewerSig(sig_at(now_s), key.Public(), now_ms, other); }),
                     std::function<void()>([&] { CheckViewerSig(sig_at(now_s), stranger.Public(), now_ms, message); })}) {
    try {
      check();
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kBadSignature));
      EXPECT_STREQ(e.what(), "sharing: bad signature");
    }
  }
  EXPECT_THROW(CheckViewerSig("v1.05.AQ", key.Public(), now_ms, message), Error);
}

TEST(Schedule, Parts) {
  ScheduleWindow w = ScheduleParts("22:00-06:00/67");
  EXPECT_EQ(w.start, "22:00");
  EXPECT_EQ(w.end, "06:00");
  EXPECT_EQ(w.days, (std::vector<int>{6, 7}));
  EXPECT_EQ(ScheduleParts("00:00-23:59/1234567").days.size(), 7u);
  for (const char* bad : {"22:00-06:00/76", "22:00-06:00/66", "24:00-06:00/1", "22:60-06:00/1", "22:00-06:00/",
                          "22:00-06:00/8", "22:00-06:00/0", "2:00-06:00/1", "22:00-06:00/12345678",
                          "22:00 06:00/1", "22:00-06:00/1\n", ""}) {
    EXPECT_FALSE(ValidSchedule(bad)) << bad;
    ScheduleWindow none = ScheduleParts(bad);
    EXPECT_TRUE(none.start.empty() && none.end.empty() && none.days.empty()) << bad;
  }
}

}  // namespace
}  // namespace tavrel::sharing
