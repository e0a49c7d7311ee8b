// Camera bytes through every reader of the MISS layer, with a fixed key:
// byte 0 picks the reader, the rest is its input.
//   0: a media record (32-byte header, payload) to a packet, its codec and
//      its RTP form;  1: a command record (4-byte id, body) to a reply;
//   2: a motor reply;  3: a speaker-start reply;  4: a camera URL.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codec/nal.h"
#include "provider/mihome/miss/camera_url.h"
#include "provider/mihome/miss/commands.h"
#include "provider/mihome/miss/packet.h"
#include "provider/mihome/miss/probe.h"
#include "provider/mihome/miss/producer.h"

using namespace tavrel::provider::mihome::miss;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  static const std::vector<uint8_t> key(32, 0x5A);
  switch (data[0] % 5) {
    case 0: {
      const size_t header = std::min<size_t>(in.size(), kMediaHeaderSize);
      MediaFault fault;
      auto p = DecodeMedia(in.first(header), in.subspan(header), key, fault);
      if (!p) break;
      AudioCodecOf(*p);
      VideoCodecOf(p->codec_id, tavrel::codec::AnnexBToLengthPrefixed(p->payload));
      uint32_t clock = 0;
      ToRtp(std::move(*p), clock);
      break;
    }
    case 1:
      if (in.size() >= 4) {
        const uint32_t id = uint32_t(in[0]) << 24 | in[1] << 16 | in[2] << 8 | in[3];
        if (auto r = DecodeReply(id, in.subspan(4), key, 0)) r->String();
      }
      break;
    case 2: ParseMotorReply(in); break;
    case 3: SpeakerAccepted(in); break;
    case 4: try { ParseCameraUrl(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      } catch (const tavrel::Error&) {
      }
      break;
  }
  return 0;
}
