#include "webrtc/sdp_transport.h"

#include <algorithm>

#include "base/text.h"

namespace tavrel::webrtc {

using base::Trim;

OfferTransport ReadOfferTransport(const SdpSession& offer) {
  const SdpMedia* media = nullptr;
  for (const auto& m : offer.media) {
    if (!m.Rejected()) {
      media = &m;
      break;
    }
  }
  auto get = [&](std::string_view name) -> std::optional<std::string_view> {
    if (media) {
      if (auto v = media->attributes.Get(name)) return v;
    }
    return offer.attributes.Get(name);
  };

  OfferTransport t;
  auto ufrag = get("ice-ufrag");
  auto pwd = get("ice-pwd");
  if (!ufrag || !pwd || Trim(*ufrag).empty() || Trim(*pwd).empty() || ufrag->size() > 256 || pwd->size() > 256) {
    throw tavrel::Error::Detailed(kSdpNoIce, "", "sdp");
  }
  t.ice = {std::string(Trim(*ufrag)), std::string(Trim(*pwd))};

  std::vector<std::string_view> fps = offer.attributes.All("fingerprint");
  if (media) {
    auto own = media->attributes.All("fingerprint");
    if (!own.empty()) fps = own;
  }
  for (auto fp : fps) {
    if (auto parsed = DtlsFingerprint::Parse(Trim(fp))) t.fingerprints.push_back(*parsed);
  }
  if (t.fingerprints.empty()) throw tavrel::Error::Detailed(kSdpNoFingerprint, "", "sdp");

  if (auto setup = get("setup"); setup && Trim(*setup) == "passive") t.role = DtlsRole::kClient;
  t.ice_lite = offer.attributes.Has("ice-lite");
  for (const auto& m : offer.media) {
    for (auto value : m.attributes.All("candidate")) {
      if (auto c = IceCandidate::Parse(value); c && c->component == 1) t.candidates.push_back(*c);
    }
  }
  return t;
}

std::string SdpFingerprints(std::string_view sdp) {
  std::vector<std::string> values;
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    std::string_view line = Trim(sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line.starts_with("a=fingerprint:")) {
      std::string v = base::Lower(line.substr(14));
      if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(std::move(v));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::sort(values.begin(), values.end());
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

}  // namespace tavrel::webrtc
