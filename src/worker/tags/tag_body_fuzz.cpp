// Fuzz entry point: any request body of the two tag routes, through the
// routes' decoding and checks. The first byte picks the route. No crash,
// and a refusal is only one of the routes' own messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "worker/tags/tag_body.h"

namespace {

const std::set<std::string> kMessages = {
    "",
    "tags takes 1 to 32 tags",
    "track_id: distinct track ids of the event",
    "each tag has one of person_id, new_person, verdict",
    "person_id is malformed",
    "verdict is unknown, not_a_person or clear",
    "new_person.name must be 1 to 64 characters",
    "new_person.groups: at most 16",
    "frames: distinct frame ids of the track, with a person",
    "event_ids takes 1 to 50 events",
    "one of person_id, verdict",
    "event_ids: distinct event ids",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool batch = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  tavrel::json::Json v;
  try {
    v = tavrel::json::Parse(text);
  } catch (const std::exception&) {
    return 0;
  }
  std::string message;
  try {
    if (batch) {
      message = tavrel::worker::CheckBatchTags(tavrel::worker::ReadBatchTags(v));
    } else {
      const auto tags = tavrel::worker::ReadPeopleTags(v);
      message = tavrel::worker::CheckPeopleTags(tags);
      for (const auto& t : tags)
        if (message.empty() && t.new_person) (void)tavrel::worker::PersonKey(t.new_person->name);
    }
  } catch (const tavrel::json::DecodeError&) {
    return 0;  // answered as Decode does
  }
  if (!kMessages.contains(message)) std::abort();
  return 0;
}
