#include "live/rtc_answer.h"

#include "live/rtc_errors.h"

namespace tavrel::live {

std::string GatherAnswer(webrtc::PeerConnection& pc, CandidateFeed& feed, std::string_view offer, IceWait wait,
                         TimerQueue& timers, base::Clock& clock) {
  struct StopFeed {
    CandidateFeed& feed;
    ~StopFeed() { feed.Stop(); }
  } stop_feed{feed};
  if (!offer.empty()) {
    try {
      pc.SetRemoteDescription(offer);
    } catch (const Error&) {
      throw BadRequest("offer rejected");
    }
  }
  pc.CreateAnswer();
  pc.SetLocalDescription();
  if (pc.GatheringComplete()) feed.Fire(CandidateFeed::Event::kGathered);

  std::weak_ptr<CandidateFeed> weak = feed.weak_from_this();
  auto fire = [weak](CandidateFeed::Event e) {
    return [weak, e] {
      if (auto f = weak.lock()) f->Fire(e);
    };
  };
  uint64_t overall = timers.At(clock.NowMs() + kGatherOverallMs, fire(CandidateFeed::Event::kOverall));
  std::optional<uint64_t> grace;
  bool srflx = !wait.srflx, relay = !wait.relay;
  for (;;) {
    auto next = feed.Wait();
    if (next.event != CandidateFeed::Event::kCandidate) break;
    if (next.type == webrtc::IceCandidateType::kServerReflexive) srflx = true;
    if (next.type == webrtc::IceCandidateType::kRelay) relay = true;
    if (srflx && relay && !grace) {
      grace = timers.At(clock.NowMs() + kGatherGraceMs, fire(CandidateFeed::Event::kGrace));
    }
  }
  timers.Cancel(overall);
  if (grace) timers.Cancel(*grace);
  return pc.LocalDescription();
}

std::string CompleteAnswer(webrtc::PeerConnection& pc, CandidateFeed& feed, std::string_view offer, IceWait wait,
                           TimerQueue& timers, base::Clock& clock, const PublicCandidatesFn& public_candidates) {
  std::string answer = GatherAnswer(pc, feed, offer, wait, timers, clock);
  if (public_candidates) {
    auto candidates = public_candidates();
    answer = webrtc::AddCandidates(answer, candidates);
  }
  return answer;
}

}  // namespace tavrel::live
