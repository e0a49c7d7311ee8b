#include "provider/mihome/miss/commands.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "provider/mihome/miss/camera_url.h"
#include "provider/mihome/miss/models.h"
#include "provider/mihome/miss/packet.h"
#include "testkit/error_text.h"

namespace tavrel::provider::mihome::miss {
namespace {

using Bytes = std::vector<uint8_t>;
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CommandsTest, StartMediaBodyByModelChannelAndSubtype) {
  struct Case {
    std::string model, channel, subtype, audio, body;
  };
  for (const Case& c : std::vector<Case>{
           {"chuangmi.camera.ipc019", "", "hd", "", R"({"videoquality":2,"enableaudio":1})"},
           {"chuangmi.camera.ipc019", "0", "", "0", R"({"videoquality":2,"enableaudio":0})"},
           {"chuangmi.camera.72ac1", "", "hd", "1", R"({"videoquality":3,"enableaudio":1})"},
           {"chuangmi.camera.046c04", "", "", "", R"({"videoquality":3,"enableaudio":1})"},
           {"chuangmi.camera.72ac1", "", "sd", "", R"({"videoquality":1,"enableaudio":1})"},
           {"xiaomi.camera.any", "", "auto", "", R"({"videoquality":0,"enableaudio":1})"},
           {"xiaomi.camera.any", "", "4", "", R"({"videoquality":4,"enableaudio":1})"},
           {"xiaomi.camera.any", "1", "hd", "", R"({"videoquality":-1,"videoquality2":2,"enableaudio":1})"},
           {"xiaomi.camera.any", "2", "sd", "0", R"({"videoquality":-1,"videoquality2":1,"enableaudio":0})"},
       }) {
    SCOPED_TRACE(c.model + " " + c.channel + " " + c.subtype);
    EXPECT_EQ(StartMediaBody(c.model, c.channel, c.subtype, c.audio), c.body);
  }
  EXPECT_EQ(StartMediaBody("isa.camera.df3", "", "hd", ""), std::nullopt);
  EXPECT_EQ(StartMediaBody("isa.camera.isc5c1", "", "hd", ""), std::nullopt);
  // Values go into the JSON unquoted: only numbers pass.
  for (const auto& [subtype, audio] : std::vector<std::pair<std::string, std::string>>{
           {"1,\"x\":1", ""}, {"hd", "1}"}, {"", "true"}, {"9999999999", ""}}) {
    EXPECT_EQ(testkit::ErrorText([&] { StartMediaBody("m", "", subtype, audio); }),
              "miss: start media: subtype and audio must be numbers or hd, sd, auto");
  }
}

TEST(CommandsTest, ModelQuirksInOneTable) {
  EXPECT_TRUE(QuirksOf("isa.camera.df3").raw_start);
  EXPECT_EQ(QuirksOf("isa.camera.hlc6").speaker_codec, kCodecPcm16);
  EXPECT_EQ(QuirksOf("chuangmi.camera.72ac1").speaker_codec, kCodecOpus);
  EXPECT_TRUE(QuirksOf("loock.cateye.v02").receive_time);
  EXPECT_FALSE(QuirksOf("ISA.camera.df3").raw_start);  // exact strings only
  EXPECT_EQ(QuirksOf("").speaker_codec, 0u);
}

TEST(CommandsTest, IcamDataIsRefusedOver232Bytes) {
  EXPECT_EQ(IcamCommand(0x01020304, Bytes(232, 0xAB)).size(), 2u * (23 + 232));
  EXPECT_EQ(IcamCommand(0x01020304, Bytes{7}), "4943414d0403020100000000000000010000000000000007");
  EXPECT_EQ(testkit::ErrorText([] { IcamCommand(1, Bytes(233, 0)); }), "miss: raw command of 233 bytes, at most 232");
}

TEST(CommandsTest, SpeakerAccepted) {
  struct Case {
    std::string body;
    bool accepted, decided;
  };
  for (const Case& c : std::vector<Case>{
           {"", true, false},
           {" \t\r\n", true, false},
           {" 0\r\n", true, true},
           {std::string("\0junk", 5), true, true},
           {R"({"result":"success"})", true, true},
           {R"({"result": "success"})", true, true},
           {"-1", false, true},
           {"-22 busy", false, true},
           {"\xff\xff", false, true},
           {"7", false, true},
           {"{\"result\":\"fail\"}", false, false},
           {"success", false, false},
       }) {
    SCOPED_TRACE(c.body);
    const auto v = SpeakerAccepted(Text(c.body));
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.decided, c.decided);
  }
}

TEST(CommandsTest, ParseMotorReply) {
  struct Case {
    std::string body;
    int64_t ret;
    bool position;
    double angle, elevation;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(R"({"ret":0,"angle":12.5,"elevation":-3})") + std::string(3, '\0'), 0, true, 12.5, -3},
           {R"({"ret":-2})", -2, false, 0, 0},
           {R"({"angle":1})", 0, false, 0, 0},
           {R"({"elevation":1,"angle":90,"extra":[1]})", 0, true, 90, 1},
           {"not json", 0, false, 0, 0},
           {std::string("{\"ret\":1}\0{", 11), 0, false, 0, 0},
           {R"([1,2])", 0, false, 0, 0},
           {R"({"ret":"0"})", 0, false, 0, 0},
           {"", 0, false, 0, 0},
           {"{\"ret\":1,\"pad\":\"" + std::string(5000, 'x') + "\"}", 0, false, 0, 0},
       }) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const auto r = ParseMotorReply(Text(c.body));
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(r.has_position, c.position);
    EXPECT_EQ(r.angle, c.angle);
    EXPECT_EQ(r.elevation, c.elevation);
  }
}

TEST(CommandsTest, ReplyStringQuotesAndCuts) {
  Reply r{0x107, Text("a\"b\\c\n"), 0};
  EXPECT_EQ(r.String(), R"(0x107 "a\"b\\c\x0a")");
  r.body = Bytes(300, 'z');
  EXPECT_EQ(r.String(), "0x107 \"" + std::string(200, 'z') + "\"");
}

TEST(CommandsTest, MediaRecordsAndAudioRates) {
  const Bytes key(32, 7);
  MediaFault fault;
  EXPECT_FALSE(DecodeMedia(Bytes(31, 0), Bytes(20, 0), key, fault));
  EXPECT_EQ(fault, MediaFault::kHeaderTooSmall);
  EXPECT_FALSE(DecodeMedia(Bytes(32, 0), Bytes(7, 0), key, fault));
  EXPECT_EQ(fault, MediaFault::kPayloadTooSmall);
  auto header = MediaHeader(8, 1027, 0x0102030405060708);
  header[12] = 0xff, header[13] = 0xff, header[14] = 0xff, header[15] = 0xff;  // every flag bit
  const auto p = DecodeMedia(header, Bytes(8, 0), key, fault);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->timestamp, 0x0102030405060708);
  EXPECT_TRUE(p->payload.empty());
  EXPECT_EQ(AlawClockRate(p->flags), 16000u);
  for (uint32_t bit = 0; bit < 32; ++bit) {
    EXPECT_EQ(AlawClockRate(1u << bit), bit >= 3 && bit <= 6 ? 16000u : 8000u) << bit;
  }
}

TEST(CommandsTest, CameraUrls) {
  const std::string hex64(64, 'a');
  const std::string good = "xiaomi://192.0.2.7?vendor=cs2&model=m&device_public=" + hex64 + "&client_public=" + hex64 +
                           "&client_private=" + hex64 + "&sign=s%2Bg%3D&channel=1&subtype=sd&audio=0";
  const auto u = ParseCameraUrl(good);
  EXPECT_EQ(u.host, "192.0.2.7");
  EXPECT_EQ(u.sign, "s+g=");
  EXPECT_EQ(u.channel, "1");
  struct Case {
    std::string url, error;
  };
  auto without = [&](const std::string& key) {
    std::string s = good;
    const size_t at = s.find(key + "=");
    const size_t end = s.find('&', at);
    return s.erase(at, end - at + 1);
  };
  for (const Case& c : std::vector<Case>{
           {"http://192.0.2.7?vendor=cs2", "miss: camera url: scheme is not xiaomi"},
           {"xiaomi://?vendor=cs2", "miss: camera url: no camera address"},
           {"not a url at all", "miss: camera url: not a URL"},
           {good + "&vendor=tutk", "miss: camera url: vendor given twice"},
           {std::string(good).replace(good.find("cs2"), 3, "abc"), "miss: unsupported vendor abc"},
           {std::string(good).replace(good.find("cs2"), 3, "a%22b"), "miss: unsupported vendor ?"},
           {without("client_private"), "miss: camera url: missing client_private"},
           {without("sign"), "miss: camera url: missing sign"},
           {std::string(good).replace(good.find("cs2"), 3, "tutk"), "miss: camera url: missing uid"},
           {std::string(good).replace(good.find("client_public=") + 14, 2, "zz"),
            "miss: camera url: client_public is not hex"},
           {good + "&transport=quic", "miss: camera url: transport is not udp or tcp"},
       }) {
    SCOPED_TRACE(c.url);
    const std::string error = testkit::ErrorText([&] { ParseCameraUrl(c.url); });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find(hex64), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel::provider::mihome::miss
