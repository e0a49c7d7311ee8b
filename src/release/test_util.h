// Small helpers shared by the release tests.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "release/errors.h"

namespace tavrel::release::testing {

// Runs f and expects an UpdateError with the given code.
template <typename F>
void ExpectCode(const std::string& code, F&& f, const std::string& what = "") {
  try {
    f();
    ADD_FAILURE() << what << ": no error, want " << code;
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), code) << what << ": " << e.what();
  }
}

}  // namespace tavrel::release::testing
