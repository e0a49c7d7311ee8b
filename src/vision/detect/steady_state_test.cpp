// Detect in steady state takes its model input from the batcher's pool and
// gives it and the outputs back: no allocation of an item's or an output's
// size per call; the letterbox keeps its scaled picture. Counted through
// the program's operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "vision/detect/detector.h"
#include "vision/detect/letterbox.h"
#include "vision/models/catalog.h"
#include "vision/runtime/runtime_testing.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> large{0};
// Allocations of at least this many bytes are counted.
std::atomic<size_t> counted_from{0};
// Below an output (714,000 floats) and the model input (1,228,800 floats),
// above the 640 x 360 picture the letterbox scales to (691,200 bytes).
constexpr size_t kLarge = 2'000'000;
// Below the 640 x 360 picture, above the letterbox's other tables.
constexpr size_t kPicture = 600'000;
}  // namespace

// The replacements pair malloc with free, which GCC's pairing check cannot
// see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (counting && n >= counted_from) ++large;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tavrel::vision::detect {
namespace {

TEST(SteadyState, DetectAllocatesNoItemOrOutputSizedBuffers) {
  TAVREL_REQUIRE_ORT(lib);
  large = 0;
  counted_from = kLarge;
  auto& rt = runtime::Load(lib);
  const auto dir = runtime::testing::ModelDir(TAVREL_TESTDATA "/make_models.py").string();
  auto d = New(rt, models::Path(dir, "yolox_s"));
  const img::RGB pic = img::RGB::Black(1920, 1080);
  for (int i = 0; i < 2; ++i) d->Detect({}, pic);
  counting = true;
  for (int i = 0; i < 5; ++i) d->Detect({}, pic);
  counting = false;
  EXPECT_EQ(large.load(), 0u);
  // The count does see buffers of that size.
  counting = true;
  ::operator delete(::operator new(kLarge));
  counting = false;
  EXPECT_EQ(large.load(), 1u);
}

TEST(SteadyState, LetterboxKeepsItsScaledPicture) {
  large = 0;
  counted_from = kPicture;
  const img::RGB pic = img::RGB::Black(1920, 1080);
  std::vector<float> item(3 * 640 * 640);
  Letterbox(pic, 640, item);
  counting = true;
  for (int i = 0; i < 5; ++i) Letterbox(pic, 640, item);
  counting = false;
  EXPECT_EQ(large.load(), 0u);
  counting = true;  // the count does see a picture's size
  ::operator delete(::operator new(640 * 360 * 3));
  counting = false;
  EXPECT_EQ(large.load(), 1u);
}

}  // namespace
}  // namespace tavrel::vision::detect
