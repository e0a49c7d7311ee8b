// The camera-address dispatch: a camera URL (xiaomi://<ip>?...) to the
// camera protocol that opens it. URLs hold connection secrets: never log
// one.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "live/stream.h"

namespace tavrel::xiaomi {

// A URL naming a `vendor` is a MISS camera; any other goes to the legacy
// TUTK client. Blocks while connecting; throws the protocol's error.
std::shared_ptr<live::Producer> Dial(const std::string& url, std::stop_token stop = {});

}  // namespace tavrel::xiaomi
