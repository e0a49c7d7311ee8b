#include "webrtc/sdp_answer.h"

#include "base/ids.h"

namespace tavrel::webrtc {

std::string WriteAnswer(const SdpSession& offer, const AnswerTransport& transport, std::span<const AnswerMedia> media) {
  SdpSession answer;
  uint64_t session_id = 0;
  base::RandomBytes(reinterpret_cast<uint8_t*>(&session_id), sizeof(session_id));
  answer.lines = {"v=0", "o=- " + std::to_string(session_id >> 1) + " 2 IN IP4 127.0.0.1", "s=-", "t=0 0"};

  std::string bundle;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& offered = offer.media[i];
    const AnswerMedia* chosen = i < media.size() ? &media[i] : nullptr;
    bool accept = chosen && chosen->accept && !offered.Rejected() && !chosen->formats.empty();
    SdpMedia m;
    m.kind = offered.kind;
    m.proto = offered.proto;
    m.port = accept ? 9 : 0;
    m.formats = accept ? chosen->formats : offered.formats;
    m.lines.push_back("c=IN IP4 0.0.0.0");
    std::string mid = offered.Mid();
    if (!mid.empty()) m.attributes.Add("mid", mid);
    if (accept) {
      if (!mid.empty()) bundle += " " + mid;
      m.attributes.Add("ice-ufrag", transport.ice.ufrag);
      m.attributes.Add("ice-pwd", transport.ice.pwd);
      m.attributes.Add("fingerprint", transport.fingerprint);
      m.attributes.Add("setup", transport.role == DtlsRole::kServer ? "passive" : "active");
      if (offered.attributes.Has("rtcp-mux")) m.attributes.AddFlag("rtcp-mux");
      for (const auto& c : transport.candidates) m.attributes.Add("candidate", c.ToSdpValue());
      if (transport.gathering_complete) m.attributes.AddFlag("end-of-candidates");
      for (const auto& a : chosen->attributes.list) m.attributes.list.push_back(a);
    } else {
      m.attributes.AddFlag("inactive");
    }
    answer.media.push_back(std::move(m));
  }
  if (!bundle.empty()) answer.attributes.Add("group", "BUNDLE" + bundle);
  answer.attributes.Add("msid-semantic", " WMS");
  return answer.Write();
}

}  // namespace tavrel::webrtc
