// The owner's feedback on an event's faces: the request body and the form
// stored in the row's "feedback" column. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace tavrel::worker {

// At most this many faces in one feedback; without any, the first
// kDefaultFeedbackFaces of the event are taken.
inline constexpr size_t kMaxFeedbackFaces = 20;
inline constexpr size_t kDefaultFeedbackFaces = 3;

struct FeedbackBody {
  std::optional<std::string> verdict{};
  std::optional<std::string> person_id{};
  std::optional<std::vector<std::string>> face_ids{};  // an empty list counts as given
};

// Reads the decoded body strictly (unknown members and wrong types throw
// json::DecodeError; null counts as absent).
FeedbackBody ReadFeedbackBody(const json::Json& value);

// What is wrong with the body, in the order the checks run: "verdict or
// person_id", "verdict is wrong", "person_id is malformed", "face_ids go
// with person_id", "face_ids takes 1 to 20 faces", "face_ids must be
// distinct face ids"; empty when it is sound.
std::string FeedbackFault(const FeedbackBody& body);

// The person form of stored feedback: the n-th sample was made from the
// n-th face.
struct PersonFeedback {
  std::string person_id{};
  std::vector<std::string> sample_ids{};
  std::vector<std::string> face_ids{};
};

// The stored text as the person form; none for the verdict form, an empty
// text and anything that does not read as it (a damaged column).
std::optional<PersonFeedback> ParsePersonFeedback(std::string_view stored);
json::Json PersonFeedbackJson(const PersonFeedback& f);

}  // namespace tavrel::worker
