#include "httpserver/event_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "testkit/netns.h"

namespace tavrel::httpserver {
namespace {

using std::chrono::milliseconds;

TEST(EventBytesTest, OneEventOfOneDataLineOrNothing) {
  const struct {
    std::string type, data;
    std::optional<std::string> want;
  } cases[] = {
      {"done", R"({"id":"job_1"})", "event: done\ndata: {\"id\":\"job_1\"}\n\n"},
      {"progress", "", "event: progress\ndata: \n\n"},
      // A line break would start a field or an event of its own.
      {"done\n\nevent: fake", "{}", std::nullopt},
      {"done", "{}\n\nevent: fake\ndata: {}", std::nullopt},
      {"done", "{}\r", std::nullopt},
      {"done", std::string("{}\0", 3), std::nullopt},
      {"", "{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EventBytes(c.type, c.data), c.want) << c.type << " " << c.data;
}

TEST(StreamLimitTest, PlacesComeBackWhenTheyGo) {
  StreamLimit limit(2);
  {
    StreamLimit::Place a = limit.TryOpen(), b = limit.TryOpen();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(limit.TryOpen());
    EXPECT_EQ(limit.open(), 2u);
    StreamLimit::Place moved(std::move(a));
    EXPECT_EQ(limit.open(), 2u);
  }
  EXPECT_EQ(limit.open(), 0u);
  EXPECT_TRUE(limit.TryOpen());
}

// A writer whose body another thread may read while the stream writes;
// optionally it detaches into a body of its own.
class Writer : public ResponseWriter {
 public:
  explicit Writer(bool detaches = false) : detaches_(detaches) {}
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    pending_.append(data);
  }
  bool Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    sent_ += std::exchange(pending_, "");
    return !gone_;
  }
  std::unique_ptr<BodyStream> Detach() override {
    if (!detaches_) return nullptr;
    std::lock_guard lock(mu_);
    ++flushes_;  // the head goes out with the detach
    return std::make_unique<Body>(*this);
  }

  std::string Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Flushes() {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Go() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }

  const bool detaches_;
  Headers headers_;
  std::atomic<int> status_ = 0;
  std::stop_source body_stop_;

 private:
  struct Body : BodyStream {
    Writer& w;
    explicit Body(Writer& writer) : w(writer) {}
    bool Write(std::string_view d) override {
      std::lock_guard lock(w.mu_);
      w.sent_.append(d);
      return !w.gone_;
    }
    void Close() override {
      std::lock_guard lock(w.mu_);
      w.closed_ = true;
    }
    std::stop_token stop() const override { return w.body_stop_.get_token(); }
  };

  std::mutex mu_;  // guards everything below
  std::string pending_, sent_;
  int flushes_ = 0;
  bool gone_ = false, closed_ = false;
};

// Events the test hands in; the source waits for them or its wake.
class Feed {
 public:
  void Push(StreamEvent e) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(e));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  StreamSource Source() {
    return [this](StreamEvent& out, std::stop_token wake) {
      std::unique_lock lock(mu_);
      ++waits_;
      cv_.wait(lock, wake, [&] { return ended_ || !queue_.empty(); });
      if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return StreamWait::kEvent;
      }
      return ended_ ? StreamWait::kEnd : StreamWait::kWoken;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<StreamEvent> queue_;
  bool ended_ = false;
  int waits_ = 0;
};

struct StreamRun {
  StreamRun(Writer& w, base::Clock& clock, Feed& feed) {
    r.stop = request_stop.get_token();
    thread = std::jthread([&w, &clock, &feed, this] {
      EventStream(w, r, clock, milliseconds(15'000)).Run(feed.Source());
      done = true;
    });
  }
  ~StreamRun() {
    request_stop.request_stop();
    thread.join();
  }
  std::stop_source request_stop;
  Request r;
  std::atomic<bool> done = false;
  std::jthread thread;
};

TEST(EventStreamTest, EventsAndKeepAlivesOnTheClockUntilTheSourceEnds) {
  base::FakeClock clock;
  Writer w;
  Feed feed;
  StreamRun run(w, clock, feed);
  clock.WaitForSleepers(1);  // the ticker sleeps on the clock
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.Flushes() >= 1; }));
  EXPECT_EQ(w.status_, 200);
  EXPECT_EQ(w.headers_.Value("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers_.Value("Cache-Control"), "no-store");
  feed.Push({"progress", R"({"done":1,"total":2})"});
  feed.Push({"bad\n\nevent: done", "{}"});  // skipped, never an event
  ASSERT_TRUE(testkit::WaitUntil([&] { return !w.Sent().empty(); }));
  clock.Advance(milliseconds(14'999));
  feed.Push({"sample", R"({"id":"smp_1"})"});
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.Sent().find("sample") != std::string::npos; }));
  clock.Advance(milliseconds(1));  // 15 s since the start, events or not
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.Sent().find(": keepalive") != std::string::npos; }));
  clock.WaitForSleepers(1);
  clock.Advance(milliseconds(15'000));
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.Sent().ends_with(": keepalive\n\n: keepalive\n\n"); }));
  // A jump of an hour gives one keep-alive, not 240.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(testkit::WaitUntil([&] { return w.Sent().ends_with(": keepalive\n\n: keepalive\n\n: keepalive\n\n"); }));
  clock.WaitForSleepers(1);  // the ticker waits for the next tick
  feed.Push({"done", R"({"id":"job_1"})"});
  feed.End();
  ASSERT_TRUE(testkit::WaitUntil([&] { return run.done.load(); }));
  EXPECT_EQ(w.Sent(),
            "event: progress\ndata: {\"done\":1,\"total\":2}\n\n"
            "event: sample\ndata: {\"id\":\"smp_1\"}\n\n"
            ": keepalive\n\n"
            ": keepalive\n\n"
            ": keepalive\n\n"
            "event: done\ndata: {\"id\":\"job_1\"}\n\n");
}

TEST(EventStreamTest, TheClientGoingEndsAWaitingStream) {
  base::FakeClock clock;
  Feed feed;
  for (bool detaches : {false, true}) {
    SCOPED_TRACE(detaches);
    Writer w(detaches);
    StreamRun run(w, clock, feed);
    clock.WaitForSleepers(1);
    if (detaches) {
      w.body_stop_.request_stop();  // the detached body's client went
    } else {
      run.request_stop.request_stop();
    }
    ASSERT_TRUE(testkit::WaitUntil([&] { return run.done.load(); }));
    EXPECT_EQ(w.Closed(), detaches);
  }
}

TEST(EventStreamTest, AFailedWriteEndsTheStream) {
  base::FakeClock clock;
  for (bool detaches : {false, true}) {
    SCOPED_TRACE(detaches);
    Writer w(detaches);
    Feed feed;
    StreamRun run(w, clock, feed);
    ASSERT_TRUE(testkit::WaitUntil([&] { return w.status_ == 200; }));
    w.Go();
    feed.Push({"progress", "{}"});
    ASSERT_TRUE(testkit::WaitUntil([&] { return run.done.load(); }));
  }
}

}  // namespace
}  // namespace tavrel::httpserver
