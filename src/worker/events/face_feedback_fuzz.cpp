// Fuzz entry point: feedback bodies and stored feedback columns of any
// content. A body either reads or throws json::DecodeError and then gets a
// fault text or none; a stored column reads as the person form or as
// nothing, and what it reads writes back as the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "worker/events/face_feedback.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const worker::FeedbackBody body = worker::ReadFeedbackBody(json::Parse(text));
    worker::FeedbackFault(body);
  } catch (const json::DecodeError&) {
  }
  if (auto stored = worker::ParsePersonFeedback(text)) {
    auto again = worker::ParsePersonFeedback(json::Dump(worker::PersonFeedbackJson(*stored)));
    if (!again || again->person_id != stored->person_id || again->sample_ids != stored->sample_ids ||
        again->face_ids != stored->face_ids) {
      std::abort();
    }
  }
  return 0;
}
