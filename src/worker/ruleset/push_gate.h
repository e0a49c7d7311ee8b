// The push cap and the push log: the executor's Gate and Sent hooks. From
// the fourth accepted push of a camera within 10 minutes, low-severity
// pushes (below 3) stay in the app and one digest goes out in their place;
// every push and digest sent is logged in `notifications`, which the cap
// counts. Any thread; the store serialises reads and writes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "actions/executor.h"
#include "store/store.h"

namespace tavrel::worker {

inline constexpr int64_t kPushWindowMs = 10 * 60'000;
inline constexpr int64_t kPushCap = 3;

// Send the push, or hold it (with the digest to send instead, when no
// digest was accepted in the window yet). A failed count lets it through.
actions::GateAnswer PushGate(store::Store& store, int64_t now_ms, const actions::Run& run,
                             const actions::Notification& push);

// Logs one push ("push") or digest ("digest") with the devices it was meant
// for; a failure is logged ("push not recorded") and nothing else.
void PushSent(store::Store& store, int64_t now_ms, const actions::Run& run, const actions::Notification& push,
              std::string_view kind, const std::vector<std::string>& devices, bool delivered);

}  // namespace tavrel::worker
