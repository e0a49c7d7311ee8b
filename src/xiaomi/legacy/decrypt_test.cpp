#include "xiaomi/legacy/decrypt.h"

#include <gtest/gtest.h>

#include "testkit/camsim_tutk.h"
#include "testkit/error_text.h"
#include "xiaomi/legacy/errors.h"

namespace tavrel::xiaomi::legacy {
namespace {

using testkit::CamSimTutk;

const tutk::Bytes kKey(32, 0x42);
constexpr std::array<uint8_t, 8> kNonce{1, 2, 3, 4, 5, 6, 7, 8};

tutk::Bytes Data(size_t n) {
  tutk::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + 1);
  return b;
}

// The offsets of the 16-byte pieces of `got` that differ from `plain`.
std::vector<size_t> Undecrypted(const tutk::Bytes& got, const tutk::Bytes& plain) {
  std::vector<size_t> at;
  for (size_t i = 0; i < plain.size(); i += 16) {
    if (!std::equal(plain.begin() + long(i), plain.begin() + long(std::min(i + 16, plain.size())), got.begin() + long(i)))
      at.push_back(i);
  }
  return at;
}

TEST(DecodeVideoTest, DecryptsTheBlocksThatEndInsideTheRegion) {
  const tutk::Bytes plain = Data(400);
  // Region from 0: length 200 holds only the block at 32 (192 + 16 = 208 is
  // not below 200); 209 holds 192 too.
  const auto frame = CamSimTutk::EncryptBlocks(plain, kKey, kNonce, 0, 200);
  const auto with_209 = CamSimTutk::EncryptBlocks(plain, kKey, kNonce, 0, 209);
  // What the camera encrypted.
  EXPECT_EQ(Undecrypted(tutk::Bytes(frame.begin() + 17, frame.end()), plain), (std::vector<size_t>{32}));
  EXPECT_EQ(Undecrypted(tutk::Bytes(with_209.begin() + 17, with_209.end()), plain), (std::vector<size_t>{32, 192}));
  EXPECT_EQ(DecodeVideo(frame, kKey), plain);
  EXPECT_EQ(DecodeVideo(with_209, kKey), plain);
  // Decrypting the 200 frame as if it were 209 would spoil the block at 192.
  auto as_209 = frame;
  as_209[13] = 209;
  EXPECT_EQ(Undecrypted(DecodeVideo(as_209, kKey), plain), (std::vector<size_t>{192}));
  // A region that starts inside the data.
  const auto offset = CamSimTutk::EncryptBlocks(plain, kKey, kNonce, 100, 300);
  EXPECT_EQ(DecodeVideo(offset, kKey), plain);
}

TEST(DecodeVideoTest, PlainAndUnencryptedPayloadsPassAndOthersAreRefused) {
  const tutk::Bytes annexb{0, 0, 0, 1, 0x40, 1, 2, 3};
  EXPECT_EQ(DecodeVideo(annexb, kKey), annexb);
  tutk::Bytes kind0(40, 9);
  kind0[8] = 0;
  EXPECT_EQ(DecodeVideo(kind0, kKey), kind0);

  tutk::Bytes kind2 = kind0;
  kind2[8] = 2;
  const Sentinel* s = nullptr;
  EXPECT_EQ(testkit::ErrorText([&] { DecodeVideo(kind2, kKey); }, &s), "xiaomi: unsupported encryption");
  EXPECT_EQ(s, &kErrUnsupportedEncryption);

  struct Case {
    const char* name;
    tutk::Bytes frame;
  };
  auto region = [](uint32_t start, uint32_t length, size_t data) {
    tutk::Bytes f(17 + data, 0);
    f[8] = 1;
    tutk::Put32(f, 9, start);
    tutk::Put32(f, 13, length);
    return f;
  };
  for (const Case& c : {Case{"under the 17-byte header", tutk::Bytes(16, 1)},
                        Case{"region past the data", region(0, 101, 100)},
                        Case{"start past the data", region(101, 0, 100)},
                        // 32-bit sums would wrap to 99 and pass.
                        Case{"start and length wrap in 32 bits", region(0xffffff00u, 0x163, 100)}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testkit::ErrorText([&] { DecodeVideo(c.frame, kKey); }, &s).rfind("xiaomi: frame too short", 0), 0u);
    EXPECT_EQ(s, &kErrShortFrame);
  }
}

TEST(DecryptPayloadTest, WholeMessagesByModel) {
  const tutk::Bytes audio = Data(160);
  for (const char* model : {"chuangmi.camera.v2", "lumi.camera.gwagl01"}) {
    EXPECT_EQ(DecryptPayload(model, frame_codec::kPcma, CamSimTutk::EncryptMessage(audio, kKey, kNonce), kKey), audio);
  }
  // H.265 of other models is a whole message too.
  const tutk::Bytes video = Data(500);
  EXPECT_EQ(DecryptPayload("chuangmi.camera.v2", frame_codec::kH265, CamSimTutk::EncryptMessage(video, kKey, kNonce), kKey),
            video);
  // An audio payload of just the nonce decrypts to nothing; a shorter one
  // has no nonce.
  EXPECT_TRUE(DecryptPayload("chuangmi.camera.v2", frame_codec::kPcma, tutk::Bytes(8, 1), kKey).empty());
  const Sentinel* s = nullptr;
  testkit::ErrorText([&] { DecryptPayload("chuangmi.camera.v2", frame_codec::kPcma, tutk::Bytes(7, 1), kKey); }, &s);
  EXPECT_EQ(s, &kErrShortFrame);
}

}  // namespace
}  // namespace tavrel::xiaomi::legacy
