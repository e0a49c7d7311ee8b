#include "vision/xcam/look_keys.h"

#include <gtest/gtest.h>

#include "vision/xcam/errors.h"

namespace tavrel::xcam {
namespace {

const Sentinel* ErrorOf(const LookKey& key, const base::Bytes& sealed, std::string_view aad) {
  try {
    key.Open(sealed, aad);
    return nullptr;
  } catch (const Error& e) {
    return e.sentinel();
  }
}

TEST(LookKeyTest, SealsAsNonceTextAndTagUnderItsPurpose) {
  const base::Bytes gallery(32, 3);
  LookKey tracks(gallery, look_labels::kTracks), models(gallery, look_labels::kModels);
  const base::Bytes plain = {'a', 'b', 'c'};
  base::Bytes sealed = tracks.Seal(plain, "t1");
  ASSERT_EQ(sealed.size(), 12 + plain.size() + 16);
  EXPECT_EQ(tracks.Open(sealed, "t1"), plain);
  EXPECT_EQ(ErrorOf(tracks, sealed, "t2"), &kErrNotAuthentic);
  EXPECT_EQ(ErrorOf(models, sealed, "t1"), &kErrNotAuthentic) << "the purposes give different keys";
  EXPECT_EQ(ErrorOf(tracks, base::Bytes(sealed.begin(), sealed.begin() + 11), "t1"), &kErrSealedTooShort);
  EXPECT_EQ(ErrorOf(tracks, base::Bytes(sealed.begin(), sealed.begin() + 12), "t1"), &kErrNotAuthentic);
  EXPECT_THROW(LookKey({}, look_labels::kTracks), Error);
  // A cleansed key no longer opens what it sealed.
  tracks.Cleanse();
  EXPECT_EQ(ErrorOf(tracks, sealed, "t1"), &kErrNotAuthentic);
}

}  // namespace
}  // namespace tavrel::xcam
