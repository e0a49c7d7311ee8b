#include "webrtc/rtcp_sdes.h"

#include "webrtc/rtcp_packet.h"

namespace tavrel::webrtc {

void AppendSdesCname(std::vector<uint8_t>& out, uint32_t ssrc, std::string_view cname) {
  if (cname.size() > 255) cname = cname.substr(0, 255);
  // ssrc, CNAME item (type, length, text), then at least one zero byte
  // ending the item list, padded to a word.
  size_t items = 2 + cname.size() + 1;
  size_t body = 4 + (items + 3) / 4 * 4;
  WriteRtcpHeader(out, 1, kRtcpSdes, body);
  AppendWord(out, ssrc);
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(cname.size()));
  out.insert(out.end(), cname.begin(), cname.end());
  out.resize(out.size() + (body - 4 - 2 - cname.size()), 0);
}

}  // namespace tavrel::webrtc
