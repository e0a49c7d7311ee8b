// Camera frames through everything the legacy client reads of them: the
// first byte is the frame's codec byte, the rest its payload, decrypted as
// gwagl01 video and as a whole message, then probed for codecs and made into
// a packet; the same bytes as an ICAM challenge.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/adts.h"
#include "codec/nal.h"
#include "xiaomi/legacy/codecs.h"
#include "xiaomi/legacy/decrypt.h"
#include "xiaomi/legacy/errors.h"
#include "xiaomi/legacy/icam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::xiaomi::legacy;
  if (size == 0) return 0;
  const uint8_t codec = data[0];
  const std::span<const uint8_t> payload(data + 1, size - 1);
  static const uint8_t key[32] = {7};
  for (const char* model : {"lumi.camera.gwagl01", "chuangmi.camera.v2"}) {
    try {
      DecryptPayload(model, codec, payload, key);
    } catch (const tavrel::Error& e) {
      if (!e.Is(kErrShortFrame) && !e.Is(kErrUnsupportedEncryption)) throw;
    }
  }
  tavrel::codec::ParseAdts(payload);
  AudioCodecOf(codec, payload);
  VideoCodecOf(codec, tavrel::codec::AnnexBToLengthPrefixed(payload));
  VideoCodecOf(codec, payload);
  PacketMaker().Make(codec, tavrel::tutk::Bytes(payload.begin(), payload.end()), 0);
  try {
    IcamAnswer(payload, "0123456789abcdef");
  } catch (const tavrel::Error& e) {
    if (!e.Is(kErrIcamLogin)) throw;
  }
  return 0;
}
