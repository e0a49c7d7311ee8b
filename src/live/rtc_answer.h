// Gathering a complete answer for an offer (the opening and every ICE
// restart): the offer applied, the answer set, then a bounded wait for the
// candidates worth announcing before the local description is returned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "live/candidate_feed.h"
#include "live/rtc_offer.h"
#include "live/timer_queue.h"
#include "webrtc/peer_connection.h"
#include "webrtc/public_candidate.h"

namespace tavrel::live {

// The whole wait is at most 1.5 s; once every awaited type was found it
// ends 200 ms later; it always ends when gathering completes.
inline constexpr int64_t kGatherOverallMs = 1500;
inline constexpr int64_t kGatherGraceMs = 200;

using PublicCandidatesFn = std::function<std::vector<webrtc::PublicCandidate>()>;

// Sets `offer` as the remote description unless it is empty (the opening
// set it already to place its tracks), creates and sets the answer, and
// waits. Throws BadRequest("offer rejected") when the offer cannot be set,
// the stack's own error when the answer or local description cannot be
// made. The feed (owned by a shared_ptr) is stopped on every way out.
std::string GatherAnswer(webrtc::PeerConnection& pc, CandidateFeed& feed, std::string_view offer, IceWait wait,
                         TimerQueue& timers, base::Clock& clock);
// GatherAnswer, then the port-mapped public addresses added as candidates.
std::string CompleteAnswer(webrtc::PeerConnection& pc, CandidateFeed& feed, std::string_view offer, IceWait wait,
                           TimerQueue& timers, base::Clock& clock, const PublicCandidatesFn& public_candidates);

}  // namespace tavrel::live
