#include "webrtc/sdp_answer.h"

#include <algorithm>

#include "base/ids.h"

namespace tavrel::webrtc {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string WriteAnswer(const SdpSession& offer, const AnswerTransport& transport, std::span<const AnswerMedia> media) {
  SdpSession answer;
  uint64_t session_id = 0;
  base::RandomBytes(reinterpret_cast<uint8_t*>(&session_id), sizeof(session_id));
  answer.lines = {"v=0", "o=- " + std::to_string(session_id >> 1) + " 2 IN IP4 127.0.0.1", "s=-", "t=0 0"};

  // Only what the offer grouped may be bundled in the answer (RFC 8843
  // §7.3.1). The group muxes RTCP when its offer does: our transport has no
  // second component, and the m-line that carries the group's transport in
  // the answer says so even when it is not RTP itself (RFC 8843 §9.3.1.2,
  // RFC 8858): a data channel that becomes the tag because the m-lines
  // before it were refused would otherwise leave the viewer waiting for an
  // RTCP component that never connects.
  const std::vector<std::string> offered_bundle = offer.BundleMids();
  bool bundle_muxes = false;
  for (const auto& m : offer.media) {
    if (Contains(offered_bundle, m.Mid()) && m.attributes.Has("rtcp-mux")) bundle_muxes = true;
  }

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
      bool bundled = !mid.empty() && Contains(offered_bundle, mid);
      bool tag = bundled && bundle.empty();
      if (bundled) bundle += " " + mid;
      m.attributes.Add("ice-ufrag", transport.ice.ufrag);
      m.attributes.Add("ice-pwd", transport.ice.pwd);
      m.attributes.Add("fingerprint", transport.fingerprint);
      m.attributes.Add("setup", transport.role == DtlsRole::kServer ? "passive" : "active");
      if (offered.attributes.Has("rtcp-mux") || (tag && bundle_muxes)) m.attributes.AddFlag("rtcp-mux");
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
