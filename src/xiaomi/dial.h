// The camera-address dispatch: a camera URL (xiaomi://<ip>?...) to the
// camera protocol that opens it. URLs hold connection secrets: never log
// one.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "live/stream.h"
#include "tutk/miss_login.h"

namespace tavrel::xiaomi {

struct DialOptions {
  // Ends a dial in progress.
  std::stop_token stop;
  // The login password of MISS cameras over TUTK (a hub setting; empty
  // refuses those cameras).
  std::string tutk_password{tutk::kMissPassword};
  base::Clock* clock = &base::SystemClock();
};

// A URL naming a `vendor` is a MISS camera; any other goes to the legacy
// TUTK client. Blocks while connecting; throws the protocol's error.
std::shared_ptr<live::Producer> Dial(const std::string& url, const DialOptions& options = {});

}  // namespace tavrel::xiaomi
