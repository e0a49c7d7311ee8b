// The timing record of one slot start, and the engine's log of the last
// 32 (the worker shows them in its live status; the statistics show each
// slot's last one).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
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
