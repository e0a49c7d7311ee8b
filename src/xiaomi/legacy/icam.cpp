#include "xiaomi/legacy/icam.h"

#include "base/encoding.h"
#include "tutk/scramble.h"
#include "xiaomi/legacy/errors.h"

namespace tavrel::xiaomi::legacy {
namespace {

constexpr size_t kHeader = 23;
constexpr uint16_t kRequestKind = 190;
constexpr uint16_t kAnswerKind = 192;

tutk::Bytes Header(uint16_t kind) {
  tutk::Bytes m(kHeader, 0);
  m[0] = 'I', m[1] = 'C', m[2] = 'A', m[3] = 'M';
  tutk::Put16(m, 4, kind);
  tutk::Put16(m, 6, 4);
  return m;
}

}  // namespace

tutk::Bytes IcamRequest() { return Header(kRequestKind); }

tutk::Bytes IcamAnswer(std::span<const uint8_t> body, std::string_view password) {
  if (password.size() < kIcamBlock) throw Error::Detailed(kErrIcamLogin, ": the camera password is under 16 bytes");
  if (body.size() < kIcamChallengeOffset + kIcamBlock)
    throw Error::Detailed(kErrIcamLogin, ": the camera's challenge is under 16 bytes");
  tutk::Bytes answer = Header(kAnswerKind);
  answer.insert(answer.end(), body.begin() + kIcamChallengeOffset, body.end());
  const std::span<uint8_t> block(answer.data() + kHeader, kIcamBlock);
  tutk::XXTEADecrypt(block, block, base::AsBytes(password));
  for (uint8_t b : {0, 0, 0, 0, 1, 1, 1}) answer.push_back(b);
  // The length byte counts the header too, kept to one byte.
  answer[15] = static_cast<uint8_t>(answer.size());
  return answer;
}

}  // namespace tavrel::xiaomi::legacy
