// The guided status stream: the last status first, then every new one, and
// after the end the statuses still queued and one "end" event.
#include <memory>
#include <string>
#include <utility>

#include "httpserver/event_stream.h"
#include "httpserver/reply.h"
#include "worker/guided/guided_control.h"
#include "worker/guided/guided_session.h"

namespace tavrel::worker {
namespace {

// The source's idle wait; any publication, the end or the stream's own
// wake (keep-alive, client gone) cuts it short.
constexpr int64_t kIdleWaitMs = 3'600'000;

}  // namespace

void Guided::HandleGuidedEvents(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto s = GuidedOf(w, r);
  if (!s) return;
  auto sub = std::make_shared<GuidedSubscriber>();
  std::string first;
  {
    std::lock_guard lock(s->mu);
    if (s->ended) return httpserver::WriteError(w, 404, "not_found", "no such guided session");
    if (s->subs.size() >= kGuidedStreams) {
      return httpserver::WriteError(w, 503, "busy", "too many event streams are open; try again later");
    }
    s->active = o_.clock->NowMs();
    s->subs.insert(sub);
    first = s->last;
  }
  // The queue leaves the session whichever way the stream ends.
  struct Leave {
    GuidedSession& s;
    const std::shared_ptr<GuidedSubscriber>& sub;
    ~Leave() {
      std::lock_guard lock(s.mu);
      s.subs.erase(sub);
    }
  } leave{*s, sub};
  bool end_sent = false;
  httpserver::EventStream stream(w, r, *o_.clock);
  stream.Run([&](httpserver::StreamEvent& out, std::stop_token wake) {
    if (!first.empty()) {
      out = {"status", std::exchange(first, {})};
      return httpserver::StreamWait::kEvent;
    }
    // The end is fired after the session's last publication: read before
    // the queue, it lets the queue drain before the "end" event.
    const bool done = s->done.Fired();
    if (auto msg = sub->Pop()) {
      out = {"status", std::move(*msg)};
      return httpserver::StreamWait::kEvent;
    }
    if (done) {
      if (end_sent) return httpserver::StreamWait::kEnd;
      end_sent = true;
      std::lock_guard lock(s->mu);
      out = {"end", s->end_msg};
      return httpserver::StreamWait::kEvent;
    }
    (void)sub->wake().Sleep(*o_.clock, o_.clock->NowMs() + kIdleWaitMs, wake);
    return httpserver::StreamWait::kWoken;
  });
}

}  // namespace tavrel::worker
