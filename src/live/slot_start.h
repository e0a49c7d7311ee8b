// The timing record of one slot start, and the engine's log of the last
// 32 (the worker shows them in its live status; the statistics show each
// slot's last one).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrel::live {

struct SlotStart {
  std::string slot{}, did{}, quality{};
  std::string source{};  // "dial", "open", "shared" or "warm"
  bool bridged = false;
  int64_t connect_ms = 0;
  int64_t keyframe_ms = 0;  // 0: no keyframe (yet)
  bool keyframe_asked = false;
  std::string error{};  // empty: success
  int64_t waited_ms = 0;
  int64_t at_ms = 0;

  bool operator==(const SlotStart&) const = default;
};
// Empty, false and zero fields left out, except connect_ms and at_ms.
nlohmann::ordered_json SlotStartJson(const SlotStart& s);

// A slot start in progress, tied to the feed it waits for (held, so its
// address stays its own). It completes once the feed is both connected and keyed, or
// ends with an error; a newer start replaces it.
struct PendingStart {
  std::shared_ptr<const void> feed;
  int64_t at = 0;  // when the start was asked, clock ms
  bool connected = false;
  bool keyed = false;
  SlotStart rec;
};

// Where a start's frames came from, by what subscribing reported: "dial"
// (the stream was not running), "open" (running, nothing cached),
// "warm" (held warm for nobody) or "shared" (with other viewers).
std::string StartSource(bool running, bool idle, int replayed);

class StartLog;

// Finishes `start` when it is complete or `error` is set: the record goes
// to the log and is logged, and is returned; else nothing changes.
// Successful SD starts log at debug level, the others at info.
std::optional<SlotStart> FinishStart(std::unique_ptr<PendingStart>& start, const std::string& error, int64_t now_ms,
                                     StartLog& log);

class StartLog {
 public:
  static constexpr size_t kKeep = 32;
  void Add(SlotStart s);
  // Oldest first.
  std::vector<SlotStart> List() const;

 private:
  mutable std::mutex mu_;  // guards list_
  std::deque<SlotStart> list_;
};

}  // namespace tavrel::live
