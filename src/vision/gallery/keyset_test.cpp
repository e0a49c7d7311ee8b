#include "vision/gallery/keyset.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/labels.h"

namespace tavrel::gallery {
namespace {

std::unique_ptr<Keyset> Keys(uint8_t fill = 1) {
  Sealer check;
  return Keyset::Derive(base::Bytes(32, fill), base::Bytes(32, 2), check);
}

bool Decrypts(auto&& f) {
  try {
    f();
    return true;
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrDecrypt)) << e.what();
    return false;
  }
}

// Every byte the stored data depends on; a change breaks every gallery.
TEST(Labels, AreFixedForever) {
  EXPECT_EQ(labels::kHkdfPrefix, "tavrel-gallery-v1 ");
  EXPECT_EQ(labels::kBlobKey, "blob");
  EXPECT_EQ(labels::kEmbeddingKey, "embedding");
  EXPECT_EQ(labels::kNameKey, "name");
  EXPECT_EQ(labels::kKeyCheckKey, "keycheck");
  EXPECT_EQ(labels::kMacKey, "mac");
  EXPECT_EQ(labels::kSampleFile, "file");
  EXPECT_EQ(labels::kOriginal, "original");
  EXPECT_EQ(labels::kThumbnail, "thumb");
  EXPECT_EQ(labels::kEmbedding, "emb");
  EXPECT_EQ(labels::kPrototype, "proto");
  EXPECT_EQ(labels::kBody, "body");
  EXPECT_EQ(labels::kName, "name");
  EXPECT_EQ(labels::kPersonKind, "person");
  EXPECT_EQ(labels::kGroupKind, "group");
  EXPECT_EQ(labels::kKeyCheck, "keycheck");
  EXPECT_EQ(labels::kContentMac, "content");
  EXPECT_EQ(labels::kGroupNameMac, "group-name");
  EXPECT_EQ(labels::kKeyCheckText, "tavrel gallery key check v1");
}

TEST(Keyset, JoinsPartsWithOneZeroByte) {
  EXPECT_EQ(JoinParts({"ab", "", "c"}), (base::Bytes{'a', 'b', 0, 0, 'c'}));
  EXPECT_TRUE(JoinParts({}).empty());
}

TEST(Keyset, NamesOpenOnlyForTheirRecord) {
  auto k = Keys();
  base::Bytes sealed = k->SealName(labels::kPersonKind, "per_0000000000000001", "Zoë");
  EXPECT_EQ(k->OpenName(labels::kPersonKind, "per_0000000000000001", sealed), "Zoë");
  EXPECT_FALSE(Decrypts([&] { k->OpenName(labels::kPersonKind, "per_0000000000000002", sealed); }));
  EXPECT_FALSE(Decrypts([&] { k->OpenName(labels::kGroupKind, "per_0000000000000001", sealed); }));
  EXPECT_FALSE(Decrypts([&] { Keys(9)->OpenName(labels::kPersonKind, "per_0000000000000001", sealed); }));
  EXPECT_NE(sealed, k->SealName(labels::kPersonKind, "per_0000000000000001", "Zoë")) << "fresh nonce";
}

TEST(Keyset, RefusesTamperedAndShortValues) {
  auto k = Keys();
  base::Bytes sealed = k->SealName(labels::kPersonKind, "per_1", "Ann");
  for (size_t i : {size_t{0}, size_t{13}, sealed.size() - 1}) {
    base::Bytes bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(Decrypts([&] { k->OpenName(labels::kPersonKind, "per_1", bad); })) << i;
  }
  EXPECT_FALSE(Decrypts([&] { k->OpenName(labels::kPersonKind, "per_1", base::Bytes(27, 0)); }));
  base::Bytes cut(sealed.begin(), sealed.end() - 1);
  EXPECT_FALSE(Decrypts([&] { k->OpenName(labels::kPersonKind, "per_1", cut); }));
}

TEST(Keyset, VectorsBindVariantAndModel) {
  auto k = Keys();
  std::vector<float> v{1.5f, -2.25f, 0.0f};
  base::Bytes sealed = k->SealVec(v, {labels::kEmbedding, "smp_1", "plain", "arc", "2"});
  EXPECT_EQ(k->OpenVec(sealed, {labels::kEmbedding, "smp_1", "plain", "arc", "2"}), v);
  EXPECT_FALSE(Decrypts([&] { k->OpenVec(sealed, {labels::kEmbedding, "smp_1", "masked", "arc", "2"}); }));
  EXPECT_FALSE(Decrypts([&] { k->OpenVec(sealed, {labels::kEmbedding, "smp_1", "plain", "arc", "3"}); }));
  // A plaintext that is not whole floats.
  base::Bytes ten = k->emb().Seal(base::Bytes(10, 1), {"x"});
  EXPECT_FALSE(Decrypts([&] { k->OpenVec(ten, {"x"}); }));
  EXPECT_TRUE(k->OpenVec(k->SealVec({}, {"x"}), {"x"}).empty());
}

TEST(Keyset, MacDependsOnLabelAndKey) {
  auto k = Keys();
  base::Bytes data{'a', 'b'};
  base::Bytes mac = k->MacOf(labels::kGroupNameMac, data);
  EXPECT_EQ(mac.size(), 32u);
  EXPECT_EQ(mac, k->MacOf(labels::kGroupNameMac, data));
  EXPECT_NE(mac, k->MacOf(labels::kContentMac, data));
  EXPECT_NE(mac, Keys(3)->MacOf(labels::kGroupNameMac, data));
}

TEST(Keyset, CleanseWipesTheKeys) {
  auto k = Keys();
  base::Bytes sealed = k->SealName(labels::kPersonKind, "per_1", "Ann");
  k->Cleanse();
  EXPECT_FALSE(Decrypts([&] { k->OpenName(labels::kPersonKind, "per_1", sealed); }));
}

}  // namespace
}  // namespace tavrel::gallery
