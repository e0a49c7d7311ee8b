// Our SRTP/SRTCP against libsrtp2 as the reference: the same plain packets
// protected by both come out byte for byte the same, each side opens what
// the other sealed, and both refuse the same replays and forgeries.
#include "webrtc/srtp_session.h"

#include <srtp2/srtp.h>

#include <gtest/gtest.h>

#include <map>

#include "base/error.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr SrtpProfile kProfiles[] = {SrtpProfile::kAes128CmSha1_80, SrtpProfile::kAeadAes128Gcm};

Bytes MasterKey(SrtpProfile profile) {
  Bytes key(SrtpKeyLength(profile) + SrtpSaltLength(profile));
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x3B * i + 11);
  return key;
}

// libsrtp2 set up as the transport set it up before our own.
class Reference {
 public:
  Reference(SrtpProfile profile, bool outbound) {
    static const bool ready = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(ready);
    srtp_policy_t policy{};
    if (profile == SrtpProfile::kAeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    key_ = MasterKey(profile);
    policy.key = key_.data();
    policy.allow_repeat_tx = 1;
    policy.window_size = kMaxReplayWindow;
    EXPECT_EQ(srtp_create(&srtp_, &policy), srtp_err_status_ok);
  }
  ~Reference() { srtp_dealloc(srtp_); }

  bool Protect(Bytes& p, bool rtcp) {
    int len = int(p.size());
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
    bool ok = (rtcp ? srtp_protect_rtcp(srtp_, p.data(), &len) : srtp_protect(srtp_, p.data(), &len)) ==
              srtp_err_status_ok;
    p.resize(size_t(len));
    return ok;
  }
  bool Unprotect(Bytes& p, bool rtcp) {
    int len = int(p.size());
    bool ok = (rtcp ? srtp_unprotect_rtcp(srtp_, p.data(), &len) : srtp_unprotect(srtp_, p.data(), &len)) ==
              srtp_err_status_ok;
    if (ok) p.resize(size_t(len));
    return ok;
  }

 private:
  Bytes key_;
  srtp_t srtp_ = nullptr;
};

struct Packet {
  uint16_t seq = 0;  // RTP only
  uint32_t ssrc = 0x11223344;
  bool rtcp = false;
  uint8_t csrcs = 0;
  uint8_t extension_words = 0;
  uint8_t padding = 0;  // RTP padding bytes, the last one counting them
  size_t payload = 100;
};

Bytes Plain(const Packet& p) {
  Bytes b;
  if (p.rtcp) {
    b = {0x81, 201, 0, 0, 0, 0, 0, 0};  // receiver report
    Put32(b.data() + 4, p.ssrc);
  } else {
    b.resize(12);
    b[0] = uint8_t(0x80 | (p.padding ? 0x20 : 0) | (p.extension_words ? 0x10 : 0) | p.csrcs);
    b[1] = 96;
    Put16(b.data() + 2, p.seq);
    Put32(b.data() + 4, 90000u * p.seq);
    Put32(b.data() + 8, p.ssrc);
    for (int i = 0; i < p.csrcs; ++i) b.insert(b.end(), {0, 0, 0, uint8_t(i + 1)});
    if (p.extension_words) {
      b.insert(b.end(), {0xBE, 0xDE, 0, p.extension_words});
      b.resize(b.size() + 4 * p.extension_words, 0x22);
    }
  }
  for (size_t i = 0; i < p.payload; ++i) b.push_back(uint8_t(i * 7 + p.seq));
  if (p.padding) {
    b.resize(b.size() + p.padding, 0);
    b.back() = p.padding;
  }
  return b;
}

std::vector<Packet> Rtp(std::initializer_list<uint16_t> seqs, uint32_t ssrc = 0x11223344) {
  std::vector<Packet> out;
  for (uint16_t s : seqs) out.push_back({.seq = s, .ssrc = ssrc});
  return out;
}

struct Case {
  const char* name;
  std::vector<Packet> packets;
};

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"rollover and a retransmission from before it", Rtp({65533, 65534, 65535, 0, 1, 65534, 2})},
      {"stream starting near the end of the sequence space", Rtp({65500, 65501, 3, 4})},
      {"out of order inside the window", Rtp({100, 600, 300, 599, 1000})},
      {"header fields left in the clear",
       {{.seq = 7, .csrcs = 2}, {.seq = 8, .extension_words = 3}, {.seq = 9, .csrcs = 1, .extension_words = 1},
        {.seq = 10, .padding = 4}, {.seq = 11, .payload = 0}}},
      {"two SSRCs with their own counters", {}},
      {"SRTCP indices per SSRC",
       {{.rtcp = true}, {.ssrc = 5, .rtcp = true}, {.rtcp = true, .payload = 0}, {.ssrc = 5, .rtcp = true}}},
  };
  for (uint16_t i = 0; i < 8; ++i) {
    cases[4].packets.push_back({.seq = uint16_t(65530 + i), .ssrc = 1});
    cases[4].packets.push_back({.seq = uint16_t(i * 3), .ssrc = 2, .rtcp = i % 3 == 0});
  }
  Case laps{"two rollovers in steps of 997", {}};
  for (uint32_t s = 60000; s < 60000 + 2 * 65536; s += 997) laps.packets.push_back({.seq = uint16_t(s)});
  cases.push_back(laps);
  return cases;
}

TEST(SrtpSessionTest, SealsLikeLibsrtpAndOpensWhatItSeals) {
  for (SrtpProfile profile : kProfiles) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + (profile == SrtpProfile::kAeadAes128Gcm ? " GCM" : " SHA1-80"));
      const Bytes key = MasterKey(profile);
      SrtpSession ours_out(profile, key, SrtpSession::Direction::kOutbound);
      SrtpSession ours_in(profile, key, SrtpSession::Direction::kInbound);
      Reference ref_out(profile, true), ref_in(profile, false);
      for (size_t i = 0; i < c.packets.size(); ++i) {
        const Packet& p = c.packets[i];
        SCOPED_TRACE(i);
        const Bytes plain = Plain(p);
        Bytes ours = plain, theirs = plain;
        ASSERT_TRUE(p.rtcp ? ours_out.ProtectRtcp(ours) : ours_out.ProtectRtp(ours));
        ASSERT_TRUE(ref_out.Protect(theirs, p.rtcp));
        ASSERT_EQ(ours, theirs);
        // Each side opens the other's packet; a retransmission is a replay
        // to both.
        Bytes into_ref = ours, into_ours = theirs;
        bool ref_took = ref_in.Unprotect(into_ref, p.rtcp);
        bool we_took = p.rtcp ? ours_in.UnprotectRtcp(into_ours) : ours_in.UnprotectRtp(into_ours);
        EXPECT_EQ(we_took, ref_took);
        if (we_took) {
          EXPECT_EQ(into_ours, plain);
        }
        if (ref_took) {
          EXPECT_EQ(into_ref, plain);
        }
      }
    }
  }
}

// The bytes SRTP leaves in the clear: fixed header, CSRCs, extension.
size_t HeaderLength(const Bytes& p) {
  size_t n = 12 + 4 * size_t(p[0] & 0x0F);
  return (p[0] & 0x10) ? n + 4 + 4 * size_t(p[n + 2] << 8 | p[n + 3]) : n;
}

TEST(SrtpSessionTest, SealsARunFromItsPartsLikeLibsrtpOnePacketAtATime) {
  for (SrtpProfile profile : kProfiles) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + (profile == SrtpProfile::kAeadAes128Gcm ? " GCM" : " SHA1-80"));
      SrtpSession ours(profile, MasterKey(profile), SrtpSession::Direction::kOutbound);
      Reference ref(profile, true);
      std::vector<Bytes> plains, outs, want;
      for (const Packet& p : c.packets) {
        if (p.rtcp) continue;
        Bytes plain = Plain(p), theirs = plain;
        ASSERT_TRUE(ref.Protect(theirs, false));
        want.push_back(theirs);
        plains.push_back(plain);
        outs.push_back(Bytes(plain.size() + kMaxSrtpOverhead, 0xEE));
        if (plains.size() == 2) {  // a packet inside the run refused alone: no room for its tag
          plains.push_back(plain);
          outs.push_back(Bytes(plain.size() + 3, 0xEE));
          want.push_back({});
        }
      }
      const std::vector<Bytes> before = plains;
      std::vector<RtpParts> parts;
      for (const Bytes& p : plains) {
        const size_t h = HeaderLength(p);
        parts.push_back({std::span(p).first(h), std::span(p).subspan(h)});
      }
      std::vector<std::span<uint8_t>> room(outs.begin(), outs.end());
      std::vector<size_t> sizes(parts.size());
      ours.ProtectRtp(parts, room, sizes);
      for (size_t i = 0; i < outs.size(); ++i) {
        EXPECT_EQ(Bytes(outs[i].begin(), outs[i].begin() + long(sizes[i])), want[i]) << i;
      }
      EXPECT_EQ(plains, before) << "the shared payloads are read, never written";
    }
  }
}

TEST(SrtpSessionTest, RefusesPartsWhoseHeaderIsNotTheWholeRtpHeader) {
  SrtpSession ours(SrtpProfile::kAeadAes128Gcm, MasterKey(SrtpProfile::kAeadAes128Gcm),
                   SrtpSession::Direction::kOutbound);
  Bytes packet(100, 0);
  packet[0] = 0x81;  // one CSRC: a 16-byte header
  Bytes out(200);
  std::span<uint8_t> room[] = {out, out, out};
  const RtpParts parts[] = {{std::span(packet).first(12), std::span(packet).subspan(12)},
                            {std::span(packet).first(5), std::span(packet).subspan(5)},
                            {std::span(packet).first(16), std::span(packet).subspan(16)}};
  size_t sizes[3];
  ours.ProtectRtp(parts, room, sizes);
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 0u);
  EXPECT_EQ(sizes[2], 100u + 16);
}

TEST(SrtpSessionTest, RefusesReplaysAndIndicesOlderThanTheWindowLikeLibsrtp) {
  struct Arrival {
    uint16_t seq;
    bool taken;
  };
  const std::vector<Arrival> arrivals = {
      {10, true},   {11, true},  {11, false},   // the same packet twice
      {9, true},    {9, false},                 // late once, then again
      {2000, true}, {977, true},                // 1023 behind: the window's last slot
      {976, false},                             // 1024 behind: too old
      {1999, true}, {2000, false}, {2001, true},
  };
  for (SrtpProfile profile : kProfiles) {
    const Bytes key = MasterKey(profile);
    SrtpSession out(profile, key, SrtpSession::Direction::kOutbound);
    SrtpSession in(profile, key, SrtpSession::Direction::kInbound);
    Reference ref_in(profile, false);
    // Sealed in sequence order first, as the sender made them.
    std::map<uint16_t, Bytes> sealed;
    for (const Arrival& a : arrivals) sealed[a.seq] = Plain({.seq = a.seq});
    for (auto& [seq, p] : sealed) ASSERT_TRUE(out.ProtectRtp(p)) << seq;
    for (const Arrival& a : arrivals) {
      Bytes ours = sealed[a.seq], theirs = sealed[a.seq];
      EXPECT_EQ(in.UnprotectRtp(ours), a.taken) << a.seq;
      EXPECT_EQ(ref_in.Unprotect(theirs, false), a.taken) << a.seq;
    }
  }
}

TEST(SrtpSessionTest, RefusesForgeriesLikeLibsrtp) {
  // Where a byte is flipped, given the protected size.
  using Place = size_t (*)(size_t size, SrtpProfile profile);
  struct Forgery {
    const char* name;
    bool rtcp;
    Place at;
  };
  const Forgery forgeries[] = {
      {"RTP header", false, [](size_t, SrtpProfile) -> size_t { return 1; }},
      {"RTP payload", false, [](size_t, SrtpProfile) -> size_t { return 20; }},
      {"RTP tag", false, [](size_t n, SrtpProfile) { return n - 1; }},
      {"RTCP header", true, [](size_t, SrtpProfile) -> size_t { return 2; }},
      {"RTCP body", true, [](size_t, SrtpProfile) -> size_t { return 9; }},
      {"RTCP tag", true, [](size_t n, SrtpProfile pr) { return pr == SrtpProfile::kAeadAes128Gcm ? n - 5 : n - 1; }},
      // The index word follows the body (SHA1-80) or the tag (GCM).
      {"SRTCP index", true, [](size_t n, SrtpProfile pr) { return pr == SrtpProfile::kAeadAes128Gcm ? n - 1 : n - 11; }},
  };
  for (SrtpProfile profile : kProfiles) {
    const Bytes key = MasterKey(profile);
    for (const Forgery& f : forgeries) {
      SCOPED_TRACE(f.name);
      SrtpSession out(profile, key, SrtpSession::Direction::kOutbound);
      SrtpSession in(profile, key, SrtpSession::Direction::kInbound);
      Reference ref_in(profile, false);
      Bytes p = Plain({.seq = 5, .rtcp = f.rtcp});
      ASSERT_TRUE(f.rtcp ? out.ProtectRtcp(p) : out.ProtectRtp(p));
      const size_t at = f.at(p.size(), profile);
      p[at] ^= 0x01;
      Bytes ours = p, theirs = p;
      EXPECT_FALSE(f.rtcp ? in.UnprotectRtcp(ours) : in.UnprotectRtp(ours));
      EXPECT_FALSE(ref_in.Unprotect(theirs, f.rtcp));
      // The untouched packet still opens afterwards: a forgery moves no window.
      p[at] ^= 0x01;
      EXPECT_TRUE(f.rtcp ? in.UnprotectRtcp(p) : in.UnprotectRtp(p));
    }
  }
}

TEST(SrtpSessionTest, RefusesMalformedPacketsAndBoundsItsStreams) {
  for (SrtpProfile profile : kProfiles) {
    const Bytes key = MasterKey(profile);
    SrtpSession out(profile, key, SrtpSession::Direction::kOutbound);
    SrtpSession in(profile, key, SrtpSession::Direction::kInbound);
    const Bytes malformed[] = {
        {0x80, 96},                                            // shorter than a header
        {0x83, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},  // three CSRCs announced, one there
        {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 9},  // extension longer than the packet
    };
    for (const Bytes& m : malformed) {
      Bytes a = m, b = m;
      EXPECT_FALSE(out.ProtectRtp(a));
      EXPECT_EQ(a, m);
      EXPECT_FALSE(in.UnprotectRtp(b));
    }
    Bytes tiny_rtcp = {0x81, 201, 0, 1};
    EXPECT_FALSE(out.ProtectRtcp(tiny_rtcp));
    // A session follows kMaxSrtpStreams SSRCs and refuses the next one.
    for (uint32_t ssrc = 1; ssrc <= kMaxSrtpStreams + 1; ++ssrc) {
      Bytes p = Plain({.seq = 1, .ssrc = ssrc});
      ASSERT_EQ(out.ProtectRtp(p), ssrc <= kMaxSrtpStreams) << ssrc;
      if (ssrc <= kMaxSrtpStreams) {
        EXPECT_TRUE(in.UnprotectRtp(p)) << ssrc;
      }
    }
  }
  Bytes short_key(10);
  EXPECT_THROW(SrtpSession(SrtpProfile::kAes128CmSha1_80, short_key, SrtpSession::Direction::kInbound), tavrel::Error);
}

}  // namespace
}  // namespace tavrel::webrtc
