// Test helpers shared by the pose and re-identification tests: one-colour
// pictures and a race of callers against Close. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::pose::testing {

// A w x h picture of one colour.
inline img::RGB Uniform(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b) {
  base::Bytes pix(size_t(w * h * 3));
  for (size_t i = 0; i < pix.size(); i += 3) pix[i] = r, pix[i + 1] = g, pix[i + 2] = b;
  return *img::RGB::FromPixels(w, h, std::move(pix));
}

// True when f throws the sentinel; otherwise also a test failure naming
// what happened.
inline bool Throws(const std::function<void()>& f, const Sentinel& s) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(s)) << e.what();
    return e.Is(s);
  }
  ADD_FAILURE() << "no error";
  return false;
}

// Four tasks call `call` (false: a wrong answer) until it throws; once they
// have made `before` calls together (waiting at most 10 s), `close` runs.
// Returns each task's last error text after all have ended, and fails the
// test on a wrong answer.
inline std::vector<std::string> RaceClose(int before, const std::function<bool()>& call,
                                          const std::function<void()>& close) {
  std::atomic<int> done{0};
  std::atomic<bool> wrong{false};
  std::vector<std::string> last(4);
  {
    std::vector<std::jthread> callers;
    for (size_t t = 0; t < last.size(); ++t) {
      callers.emplace_back([&, t] {
        try {
          for (;;) {
            if (!call()) wrong = true;
            ++done;
          }
        } catch (const std::exception& e) {
          last[t] = e.what();
        }
      });
    }
    for (int i = 0; i < 2000 && done < before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(done.load(), before);
    close();
  }  // every caller ends
  EXPECT_FALSE(wrong);
  return last;
}

}  // namespace tavrel::vision::pose::testing
