#include "httpserver/event_stream.h"

#include <thread>
#include <utility>

namespace tavrel::httpserver {
namespace {

bool OneLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

std::optional<std::string> EventBytes(std::string_view type, std::string_view data) {
  if (type.empty() || !OneLine(type) || !OneLine(data)) return std::nullopt;
  std::string out;
  out.reserve(type.size() + data.size() + 16);
  out.append("event: ").append(type).append("\ndata: ").append(data).append("\n\n");
  return out;
}

StreamLimit::Place::~Place() {
  if (limit_ == nullptr) return;
  std::lock_guard lock(limit_->mu_);
  --limit_->open_;
}

StreamLimit::Place StreamLimit::TryOpen() {
  std::lock_guard lock(mu_);
  if (open_ >= max_) return Place();
  ++open_;
  return Place(this);
}

size_t StreamLimit::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

EventStream::EventStream(ResponseWriter& w, const Request& r, base::Clock& clock, std::chrono::milliseconds keepalive)
    : w_(w), r_(r), clock_(clock), keepalive_(keepalive) {}

bool EventStream::Send(std::string_view bytes) {
  if (body_) return body_->Write(bytes);
  w_.Write(bytes);
  return w_.Flush();
}

void EventStream::Run(const StreamSource& next) {
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-store");
  w_.WriteHeader(200);
  body_ = w_.Detach();
  if (!body_ && !w_.Flush()) return;  // the head goes out before the first event
  // The client's going, on either side of a detach, ends the current wait.
  std::stop_source gone;
  std::stop_callback on_request(r_.stop, [&] { gone.request_stop(); });
  std::optional<std::stop_callback<std::function<void()>>> on_body;
  if (body_) on_body.emplace(body_->stop(), [&] { gone.request_stop(); });
  std::stop_callback wake_on_gone(gone.get_token(), [this] {
    std::lock_guard lock(mu_);
    wake_.request_stop();
  });
  // A ticker rather than a quiet-time timer: the cadence holds whatever
  // events pass in between. Ticks a jump of the clock skipped are dropped,
  // not caught up.
  std::jthread ticker([this](std::stop_token stop) {
    const int64_t every = keepalive_.count();
    for (int64_t at = clock_.NowMs() + every; clock_.SleepUntil(at, stop);) {
      {
        std::lock_guard lock(mu_);
        due_ = true;
        wake_.request_stop();
      }
      at += every;
      if (const int64_t now = clock_.NowMs(); at <= now) at = now + every;
    }
  });
  while (!gone.stop_requested()) {
    bool keepalive = false;
    std::stop_token wake;
    {
      std::lock_guard lock(mu_);
      keepalive = std::exchange(due_, false);
      if (!keepalive) {
        wake_ = std::stop_source();
        if (gone.stop_requested()) break;
        wake = wake_.get_token();
      }
    }
    if (keepalive) {
      (void)Send(kKeepAliveBytes);  // a gone client shows at the next event or the stop
      continue;
    }
    StreamEvent e;
    const StreamWait got = next(e, wake);
    if (got == StreamWait::kEnd || gone.stop_requested()) break;
    if (got != StreamWait::kEvent) continue;
    const auto bytes = EventBytes(e.type, e.data);
    if (bytes && !Send(*bytes)) break;
  }
  ticker.request_stop();
  ticker.join();
  if (body_) body_->Close();
}

}  // namespace tavrel::httpserver
