#include "webrtc/media_negotiation.h"

#include <algorithm>

#include "webrtc/sctp_association.h"

namespace tavrel::webrtc {
namespace {

std::vector<std::string> CommonFeedback(const RtpCodec& ours, const RtpCodec& offered) {
  std::vector<std::string> out;
  for (const auto& f : offered.feedback) {
    if (std::find(ours.feedback.begin(), ours.feedback.end(), f) != ours.feedback.end() &&
        std::find(out.begin(), out.end(), f) == out.end()) {
      out.push_back(f);
    }
  }
  return out;
}

void WriteCodecs(const std::vector<OfferedCodec>& codecs, SdpAttributes& a) {
  for (const auto& c : codecs) {
    std::string pt = std::to_string(c.payload_type);
    std::string map = pt + " " + std::string(c.codec.name()) + "/" + std::to_string(c.codec.clock_rate);
    if (c.codec.channels > 1) map += "/" + std::to_string(c.codec.channels);
    a.Add("rtpmap", map);
    for (const auto& f : c.codec.feedback) a.Add("rtcp-fb", pt + " " + f);
    if (!c.codec.fmtp.empty()) a.Add("fmtp", pt + " " + c.codec.fmtp);
  }
}

}  // namespace

MediaChoice ChooseMedia(const SdpMedia& offered, const MediaWish& wish) {
  MediaChoice choice;
  auto kind = ParseMediaKind(offered.kind);
  if (!kind || offered.Rejected()) return choice;

  std::vector<RtpCodec> preferences;
  bool own_track = wish.preferences.empty() && wish.track && wish.track->kind() == *kind;
  if (own_track && !wish.track->chosen_at_bind()) preferences.push_back(wish.track->codec());
  for (const auto& c : wish.preferences.empty() ? wish.defaults : wish.preferences) {
    if (c.kind() == *kind) preferences.push_back(c);
  }
  std::vector<OfferedCodec> offer = ReadOfferedCodecs(offered);
  std::vector<bool> taken(offer.size(), false);
  if (own_track && wish.track->chosen_at_bind()) {
    for (size_t i = 0; i < offer.size(); ++i) {
      if (!wish.track->CanSend(offer[i].codec)) continue;
      taken[i] = true;
      OfferedCodec accepted = offer[i];
      // The feedback we answer for video, whatever profile the offer names.
      accepted.codec.feedback = CommonFeedback(H264Codec(), offer[i].codec);
      choice.codecs.push_back(std::move(accepted));
    }
  }
  for (const auto& ours : preferences) {
    for (size_t i = 0; i < offer.size(); ++i) {
      if (taken[i] || !ours.Matches(offer[i].codec)) continue;
      taken[i] = true;
      OfferedCodec accepted = offer[i];
      accepted.codec.feedback = CommonFeedback(ours, offer[i].codec);
      choice.codecs.push_back(std::move(accepted));
    }
  }
  if (choice.codecs.empty()) return choice;

  Direction theirs = ReadDirection(offered.attributes);
  if (wish.track) {
    for (const auto& c : choice.codecs) {
      if (wish.track->CanSend(c.codec)) choice.sendable.push_back(c);
    }
    if (!choice.sendable.empty()) choice.send = choice.sendable.front();
  }
  bool send = Sends(wish.direction) && choice.send && Receives(theirs);
  bool receive = Receives(wish.direction) && Sends(theirs);
  if (!send) {
    choice.send.reset();
    choice.sendable.clear();
  }
  choice.direction = MakeDirection(send, receive);
  if (*kind == MediaKind::kVideo && send) choice.abs_send_time_id = ExtensionId(offered, kAbsSendTimeUri);
  if (receive) choice.mid_id = ExtensionId(offered, kMidUri);

  AnswerMedia& a = choice.answer;
  a.accept = true;
  for (const auto& c : choice.codecs) a.formats.push_back(std::to_string(c.payload_type));
  if (choice.mid_id) a.attributes.Add("extmap", std::to_string(choice.mid_id) + " " + std::string(kMidUri));
  if (choice.abs_send_time_id) {
    a.attributes.Add("extmap", std::to_string(choice.abs_send_time_id) + " " + std::string(kAbsSendTimeUri));
  }
  a.attributes.AddFlag(std::string(DirectionName(choice.direction)));
  if (send) a.attributes.Add("msid", wish.track->stream_id() + " " + wish.track->id());
  if (offered.attributes.Has("rtcp-rsize")) a.attributes.AddFlag("rtcp-rsize");
  WriteCodecs(choice.codecs, a.attributes);
  if (send) {
    std::string ssrc = std::to_string(wish.ssrc);
    a.attributes.Add("ssrc", ssrc + " cname:" + wish.cname);
    a.attributes.Add("ssrc", ssrc + " msid:" + wish.track->stream_id() + " " + wish.track->id());
  }
  return choice;
}

AnswerMedia ChooseDataChannels(const SdpMedia& offered) {
  AnswerMedia a;
  if (offered.kind != "application" || offered.Rejected()) return a;
  a.accept = true;
  if (offered.proto == "DTLS/SCTP") {
    // The older form (drafts of RFC 8841) some stacks still offer.
    a.formats = offered.formats;
    a.attributes.Add("sctpmap", (offered.formats.empty() ? "5000" : offered.formats[0]) + " webrtc-datachannel 65535");
  } else {
    a.formats = {"webrtc-datachannel"};
    a.attributes.Add("sctp-port", std::to_string(kSctpPort));
    a.attributes.Add("max-message-size", std::to_string(kSctpMaxMessage));
  }
  return a;
}

}  // namespace tavrel::webrtc
