#include "webrtc/srtp_session.h"

#include <openssl/crypto.h>

#include <cstring>

#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {
namespace {

constexpr size_t kRtcpHeader = 8;              // encryption starts after the sender's SSRC
constexpr size_t kSrtcpIndexLength = 4;        // E flag and 31-bit index
constexpr uint32_t kEncryptedFlag = 0x80000000;
constexpr uint32_t kMaxSrtcpIndex = 0x7FFFFFFF;  // 31 bits; rekeying is DTLS's job

// Fixed header, CSRCs and the extension block (RFC 3550 section 5.3.1):
// what SRTP leaves in the clear. 0 when it overruns the packet. Padding is
// part of the encrypted payload, so it is not looked at.
size_t RtpHeaderLength(std::span<const uint8_t> p) {
  if (p.size() < 12) return 0;
  size_t length = 12 + 4 * size_t(p[0] & 0x0F);
  if (p[0] & 0x10) {
    if (p.size() < length + 4) return 0;
    length += 4 + 4 * size_t(Get16(p.data() + length + 2));
  }
  return length <= p.size() ? length : 0;
}

// The rollover counter appended to the authenticated bytes (RFC 3711
// section 4.2).
std::array<uint8_t, 4> Roc(uint64_t index) {
  std::array<uint8_t, 4> roc;
  Put32(roc.data(), static_cast<uint32_t>(index >> 16));
  return roc;
}

bool TagMatches(const uint8_t* computed, const uint8_t* received, size_t length) {
  return CRYPTO_memcmp(computed, received, length) == 0;
}

}  // namespace

SrtpSession::SrtpSession(SrtpProfile profile, std::span<const uint8_t> key_salt, Direction)
    : rtp_(profile, key_salt, false), rtcp_(profile, key_salt, true) {}

SrtpSession::Stream* SrtpSession::FindLocked(uint32_t ssrc, bool make) {
  for (size_t i = 0; i < stream_count_; ++i) {
    if (streams_[i].ssrc == ssrc) return &streams_[i];
  }
  if (!make || stream_count_ == streams_.size()) return nullptr;
  Stream& s = streams_[stream_count_++];
  s.ssrc = ssrc;
  return &s;
}

size_t SrtpSession::ProtectRtp(std::span<uint8_t> buffer, size_t size) {
  if (size > buffer.size()) return 0;
  const size_t header = RtpHeaderLength(buffer.first(size));
  if (header == 0) return 0;
  std::lock_guard lock(mu_);
  return SealRtpLocked({buffer.first(header), buffer.subspan(header, size - header)}, buffer);
}

void SrtpSession::ProtectRtp(std::span<const RtpParts> packets, std::span<const std::span<uint8_t>> outs,
                             std::span<size_t> sizes) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < packets.size() && i < outs.size() && i < sizes.size(); ++i) {
    sizes[i] = SealRtpLocked(packets[i], outs[i]);
  }
}

size_t SrtpSession::SealRtpLocked(const RtpParts& packet, std::span<uint8_t> out) {
  const size_t tag = rtp_.tag_length();
  const auto [header, payload] = packet;
  const size_t size = header.size() + payload.size();
  if (RtpHeaderLength(header) != header.size() || out.size() < size + tag) return 0;
  const uint32_t ssrc = Get32(header.data() + 8);
  Stream* s = FindLocked(ssrc, true);
  if (!s) return 0;
  const uint64_t index = EstimateRtpIndex(s->rtp.highest(), Get16(header.data() + 2));
  // A repeated index is a retransmission and goes out as before; one
  // older than the window can no longer be placed in its rollover.
  switch (s->rtp.Check(index)) {
    case ReplayWindow::Verdict::kTooOld: return 0;
    case ReplayWindow::Verdict::kFresh: s->rtp.Add(index); break;
    case ReplayWindow::Verdict::kReplayed: break;
  }
  if (out.data() != header.data()) std::memcpy(out.data(), header.data(), header.size());
  uint8_t* sealed = out.data() + header.size();
  uint8_t* out_tag = out.data() + size;
  if (rtp_.aead()) {
    if (!rtp_.Seal(ssrc, index, out.first(header.size()), {}, payload, sealed, out_tag)) return 0;
  } else {
    if (!rtp_.Ctr(ssrc, index, payload, sealed)) return 0;
    rtp_.Mac(out.first(size), Roc(index), out_tag);
  }
  return size + tag;
}

size_t SrtpSession::UnprotectRtp(std::span<uint8_t> packet) {
  const size_t tag = rtp_.tag_length();
  const size_t header = RtpHeaderLength(packet);
  if (header == 0 || packet.size() < header + tag) return 0;
  const uint32_t ssrc = Get32(packet.data() + 8);
  const size_t plain = packet.size() - tag;
  std::lock_guard lock(mu_);
  Stream* s = FindLocked(ssrc, false);
  // An SSRC not seen yet starts at index 0; its stream is kept only once a
  // packet of it authenticates.
  const uint64_t index = EstimateRtpIndex(s ? s->rtp.highest() : 0, Get16(packet.data() + 2));
  if (s && s->rtp.Check(index) != ReplayWindow::Verdict::kFresh) return 0;
  auto payload = packet.subspan(header, plain - header);
  const uint8_t* in_tag = packet.data() + plain;
  if (rtp_.aead()) {
    if (!rtp_.Open(ssrc, index, packet.first(header), {}, payload, in_tag)) return 0;
  } else {
    uint8_t computed[20];
    rtp_.Mac(packet.first(plain), Roc(index), computed);
    if (!TagMatches(computed, in_tag, tag) || !rtp_.Ctr(ssrc, index, payload, payload.data())) return 0;
  }
  if (!s) s = FindLocked(ssrc, true);
  if (!s) return 0;
  s->rtp.Add(index);
  return plain;
}

size_t SrtpSession::ProtectRtcp(std::span<uint8_t> buffer, size_t size) {
  const size_t tag = rtcp_.tag_length();
  if (size < kRtcpHeader || buffer.size() < size + kSrtcpIndexLength + tag) return 0;
  const uint32_t ssrc = Get32(buffer.data() + 4);
  std::lock_guard lock(mu_);
  Stream* s = FindLocked(ssrc, true);
  if (!s || s->rtcp_index >= kMaxSrtcpIndex) return 0;
  const uint32_t index = ++s->rtcp_index;
  auto body = buffer.subspan(kRtcpHeader, size - kRtcpHeader);
  uint8_t* end = buffer.data() + size;
  if (rtcp_.aead()) {
    // RFC 7714 section 9.1: ciphertext ‖ tag ‖ E ‖ index, the header and
    // the index word authenticated as additional data.
    uint8_t* word = end + tag;
    Put32(word, kEncryptedFlag | index);
    if (!rtcp_.Seal(ssrc, index, buffer.first(kRtcpHeader), std::span(word, kSrtcpIndexLength), body, body.data(),
                    end)) {
      return 0;
    }
  } else {
    // RFC 3711 section 3.4: ciphertext ‖ E ‖ index ‖ tag over all before.
    if (!rtcp_.Ctr(ssrc, index, body, body.data())) return 0;
    Put32(end, kEncryptedFlag | index);
    rtcp_.Mac(buffer.first(size + kSrtcpIndexLength), {}, end + kSrtcpIndexLength);
  }
  return size + kSrtcpIndexLength + tag;
}

size_t SrtpSession::UnprotectRtcp(std::span<uint8_t> packet) {
  const size_t tag = rtcp_.tag_length();
  if (packet.size() < kRtcpHeader + kSrtcpIndexLength + tag) return 0;
  const size_t plain = packet.size() - kSrtcpIndexLength - tag;
  const uint8_t* word = rtcp_.aead() ? packet.data() + plain + tag : packet.data() + plain;
  const uint8_t* in_tag = rtcp_.aead() ? packet.data() + plain : packet.data() + plain + kSrtcpIndexLength;
  const uint32_t e_index = Get32(word);
  // Viewers encrypt their RTCP; an unencrypted one is refused.
  if (!(e_index & kEncryptedFlag)) return 0;
  const uint32_t index = e_index & kMaxSrtcpIndex;
  const uint32_t ssrc = Get32(packet.data() + 4);
  std::lock_guard lock(mu_);
  Stream* s = FindLocked(ssrc, false);
  if (s && s->rtcp.Check(index) != ReplayWindow::Verdict::kFresh) return 0;
  auto body = packet.subspan(kRtcpHeader, plain - kRtcpHeader);
  if (rtcp_.aead()) {
    if (!rtcp_.Open(ssrc, index, packet.first(kRtcpHeader), std::span(word, kSrtcpIndexLength), body, in_tag)) {
      return 0;
    }
  } else {
    uint8_t computed[20];
    rtcp_.Mac(packet.first(plain + kSrtcpIndexLength), {}, computed);
    if (!TagMatches(computed, in_tag, tag) || !rtcp_.Ctr(ssrc, index, body, body.data())) return 0;
  }
  if (!s) s = FindLocked(ssrc, true);
  if (!s) return 0;
  s->rtcp.Add(index);
  return plain;
}

namespace {

bool Grow(std::vector<uint8_t>& packet, size_t (SrtpSession::*protect)(std::span<uint8_t>, size_t),
          SrtpSession& session) {
  const size_t size = packet.size();
  packet.resize(size + kMaxSrtpOverhead);
  const size_t out = (session.*protect)(packet, size);
  packet.resize(out ? out : size);
  return out != 0;
}

bool Shrink(std::vector<uint8_t>& packet, size_t out) {
  if (out == 0) return false;
  packet.resize(out);
  return true;
}

}  // namespace

bool SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) { return Grow(packet, &SrtpSession::ProtectRtp, *this); }
bool SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) { return Grow(packet, &SrtpSession::ProtectRtcp, *this); }
bool SrtpSession::UnprotectRtp(std::vector<uint8_t>& packet) { return Shrink(packet, UnprotectRtp(std::span(packet))); }
bool SrtpSession::UnprotectRtcp(std::vector<uint8_t>& packet) {
  return Shrink(packet, UnprotectRtcp(std::span(packet)));
}

}  // namespace tavrel::webrtc
