// The writer of one server-sent event stream of the API (Content-Type
// "text/event-stream"): each event as "event: <type>\ndata: <one line>\n\n",
// sent at once, and the comment ": keepalive\n\n" on a fixed cadence of the
// given clock so proxies and phones keep an idle stream open.
//
// Over the HTTP server the stream detaches its body (ResponseWriter::Detach),
// whose writes queue at most BodyStream::kBacklog unsent bytes, so a client
// that never reads holds the stream's task, never more memory; over writers
// that cannot detach (the "api" data channel) every event is written and
// flushed through the writer itself. The stream ends when its source ends,
// a write fails, or the client goes (Request::stop, or the detached body's
// stop).
//
// Threads: Run is called on the request's own task and writes only from it.
// A ticker thread of the stream's own sleeps on the clock and only wakes
// that task; it is stopped and joined before Run returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace tavrel::httpserver {

inline constexpr std::chrono::milliseconds kKeepAliveEvery{15'000};
inline constexpr std::string_view kKeepAliveBytes = ": keepalive\n\n";

// The bytes of one event. Nothing when the type is empty or either text
// holds CR, LF or NUL: a line break would start a field or an event of its
// own, so a name inside the data can never make one.
std::optional<std::string> EventBytes(std::string_view type, std::string_view data);

// One event as a source hands it over; data is one line (compact JSON).
struct StreamEvent {
  std::string type{};
  std::string data{};
};

// What a source's wait gave: an event in out, the end of the stream, or
// nothing because wake was requested (the stream then looks at the clock
// and the client, and asks again).
enum class StreamWait { kEvent, kEnd, kWoken };
using StreamSource = std::function<StreamWait(StreamEvent& out, std::stop_token wake)>;

// How many streams may be open at once; TryOpen hands out a place and the
// Place gives it back when it goes. Thread-safe.
class StreamLimit {
 public:
  explicit StreamLimit(size_t max) : max_(max) {}

  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place();
    explicit operator bool() const { return limit_ != nullptr; }

   private:
    friend class StreamLimit;
    explicit Place(StreamLimit* limit) : limit_(limit) {}
    StreamLimit* limit_ = nullptr;
  };

  // An empty Place when max streams are open.
  Place TryOpen();
  size_t open() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;  // guards open_
  size_t open_ = 0;
};

class EventStream {
 public:
  // w and r outlive the stream; clock drives the keep-alive.
  EventStream(ResponseWriter& w, const Request& r, base::Clock& clock,
              std::chrono::milliseconds keepalive = kKeepAliveEvery);

  // Sets the stream's headers and status 200 and sends them, then writes
  // what next gives until it ends, a write fails or the client goes. An
  // event whose bytes EventBytes refuses is skipped. Call once.
  void Run(const StreamSource& next);

 private:
  // Writes and sends bytes at once; false when the client is gone.
  bool Send(std::string_view bytes);

  ResponseWriter& w_;
  const Request& r_;
  base::Clock& clock_;
  const std::chrono::milliseconds keepalive_;
  std::unique_ptr<BodyStream> body_;  // set when the writer detached

  std::mutex mu_;          // guards due_ and wake_
  bool due_ = false;       // a keep-alive is to be written
  std::stop_source wake_;  // the current wait of the source
};

}  // namespace tavrel::httpserver
