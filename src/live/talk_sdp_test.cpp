// Reading talk offers: the section of one m-line by its media id, and
// whether it can carry talk in a codec.
#include "live/talk_sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::live {
namespace {

const std::string kSession = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=mid:0\r\n";

std::string Audio(const std::string& mid, const std::string& direction, const std::string& rtpmaps,
                  const std::string& port = "9") {
  return "m=audio " + port + " UDP/TLS/RTP/SAVPF 111 8 0\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mid + "\r\na=" + direction +
         "\r\n" + rtpmaps;
}

const std::string kOpus = "a=rtpmap:111 opus/48000/2\r\n";
const std::string kPcma = "a=rtpmap:8 PCMA/8000\r\n";
const std::string kPcmu = "a=rtpmap:0 PCMU/8000\r\n";

TEST(TalkSdpTest, FindsTheSectionOfAMediaId) {
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n";
  const std::string ten = Audio("10", "sendrecv", kOpus);
  const std::string two = Audio("2", "sendrecv", kOpus);
  const std::string sdp = kSession + video + ten + two;
  std::string lf = sdp;
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  struct Case {
    const char* name;
    std::string sdp, mid;
    std::optional<std::string> want;
  } cases[] = {
      // A section ends before the line feed that begins the next m-line.
      {"FirstSection", sdp, "1", video.substr(0, video.size() - 1)},
      {"WholeLinesOnly", sdp, "10", ten.substr(0, ten.size() - 1)},  // "a=mid:1" is no match for "a=mid:10"
      {"LastSection", sdp, "2", two},
      {"SessionPartNeverMatches", sdp, "0", std::nullopt},
      {"Unknown", sdp, "3", std::nullopt},
      {"LineFeedsAlone", lf, "2", std::nullopt},  // want: `two` with LF alone, below
      {"MidOnTheLastLineWithoutLineFeed", kSession + "m=audio 9 RTP/AVP 8\r\na=sendrecv\r\na=mid:7", "7",
       "m=audio 9 RTP/AVP 8\r\na=sendrecv\r\na=mid:7"},
      {"MidOnTheLastLineWithTrailingBlanks", kSession + "m=audio 9 RTP/AVP 8\r\na=mid:7 \t", "7",
       "m=audio 9 RTP/AVP 8\r\na=mid:7 \t"},
      {"NoMlines", kSession, "0", std::nullopt},
      {"Empty", "", "0", std::nullopt},
  };
  for (auto& c : cases) {
    if (std::string(c.name) == "LineFeedsAlone") {
      c.want = two;
      for (size_t at; (at = c.want->find("\r\n")) != std::string::npos;) c.want->erase(at, 1);
    }
    auto got = SdpSection(c.sdp, c.mid);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.name;
  }
}

TEST(TalkSdpTest, UsableOnlyForAnAudioLineTheViewerSendsInTheCodec) {
  struct Case {
    const char* name;
    std::string section;
    bool opus, pcma;
  } cases[] = {
      {"SendRecvBoth", Audio("1", "sendrecv", kOpus + kPcma + kPcmu), true, true},
      {"SendOnly", Audio("1", "sendonly", kOpus + kPcma), true, true},
      {"RecvOnly", Audio("1", "recvonly", kOpus + kPcma), false, false},
      {"Inactive", Audio("1", "inactive", kOpus + kPcma), false, false},
      {"PcmuOnly", Audio("1", "sendrecv", kPcmu), false, false},
      {"OpusOnly", Audio("1", "sendrecv", kOpus), true, false},
      {"AnyCase", Audio("1", "sendrecv", "a=rtpmap:111 OPUS/48000/2\r\na=rtpmap:8 pcma/8000\r\n"), true, true},
      {"Refused", Audio("1", "sendrecv", kOpus + kPcma, "0"), false, false},
      {"Video", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendrecv\r\na=rtpmap:96 opus/48000/2\r\n", false, false},
      {"OtherMid", Audio("2", "sendrecv", kOpus + kPcma), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TalkLineUsable(kSession + c.section, "1", "opus"), c.opus) << c.name;
    EXPECT_EQ(TalkLineUsable(kSession + c.section, "1", "pcma"), c.pcma) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::live
