#include "httpserver/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tavrel::httpserver {
namespace {

// Both ends of a non-blocking socket pair.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~Pair() {
    ::close(ours);
    ::close(theirs);
  }
  void Send() const { EXPECT_EQ(::write(theirs, "x", 1), 1); }
  void Drain() const {
    char buf[64];
    while (::read(ours, buf, sizeof buf) > 0) {
    }
  }
  int ours, theirs;
};

struct Counting : EventLoop::Watcher {
  explicit Counting(std::function<void(uint32_t)> f = {}) : fn(std::move(f)) {}
  void OnReady(uint32_t events) override {
    if (events & EPOLLIN) ++readable;
    if (fn) fn(events);
  }
  std::atomic<int> readable = 0;
  std::function<void(uint32_t)> fn;
};

TEST(EventLoopTest, TasksFromAnyThreadRunOnTheLoopAndRunPostedRunsWhatStopLeft) {
  EventLoop loop;
  std::thread::id ran_on;
  int later = 0;
  std::thread runner([&] { loop.Run(); });
  const std::thread::id runner_id = runner.get_id();
  std::thread poster([&] {
    loop.Post([&] {
      ran_on = std::this_thread::get_id();
      loop.Stop();
      loop.Post([&] { ++later; });  // after Stop: left for RunPosted
    });
  });
  poster.join();
  runner.join();
  EXPECT_EQ(ran_on, runner_id);
  EXPECT_EQ(later, 0);

  loop.Post([&] { loop.Post([&] { ++later; }); });
  loop.RunPosted();
  EXPECT_EQ(later, 2);
  loop.Run();  // returns at once once stopped
}

TEST(EventLoopTest, AWatcherHearsOfWhatIsReadyAtOnceAndOfEachNewArrival) {
  EventLoop loop;
  Pair p;
  p.Send();  // before it is registered
  int round = 0;
  auto w = std::make_shared<Counting>([&](uint32_t events) {
    if (!(events & EPOLLIN)) return;
    p.Drain();
    // Edge-triggered: a new arrival is heard of again, while nothing is
    // heard of bytes read already.
    if (++round == 1) loop.Post([&] { p.Send(); });
    if (round == 2) loop.Stop();
  });
  ASSERT_NE(loop.Add(p.ours, w), 0u);
  loop.Run();
  EXPECT_EQ(w->readable, 2);
}

TEST(EventLoopTest, ARemovedOrVanishedWatcherHearsNothing) {
  EventLoop loop;
  Pair removed, vanished, last;
  auto r = std::make_shared<Counting>();
  auto v = std::make_shared<Counting>();
  std::weak_ptr<Counting> v_seen = v;
  auto l = std::make_shared<Counting>([&](uint32_t) { loop.Stop(); });
  EventLoop::Key key = loop.Add(removed.ours, r);
  ASSERT_NE(loop.Add(vanished.ours, v), 0u);
  ASSERT_NE(loop.Add(last.ours, l), 0u);
  loop.Remove(key, removed.ours);
  v.reset();
  // epoll hands out what became ready in order: were the first two still
  // registered, they would be heard of before the last.
  removed.Send();
  vanished.Send();
  last.Send();
  loop.Run();
  EXPECT_EQ(l->readable, 1);
  EXPECT_EQ(r->readable, 0);
  EXPECT_TRUE(v_seen.expired());

  // The slot goes to the next registration, which hears of its own socket.
  Pair next;
  auto n = std::make_shared<Counting>();
  ASSERT_NE(loop.Add(next.ours, n), 0u);
  EXPECT_EQ(loop.Add(-1, n), 0u);
  EXPECT_EQ(errno, EBADF);
}

TEST(EventLoopTest, AnotherThreadTakesTheEventsABlockedWatcherHeld) {
  EventLoop loop;
  Pair a, b;
  std::promise<void> b_heard;
  auto b_future = b_heard.get_future().share();
  std::atomic<bool> released = false;
  auto wa = std::make_shared<Counting>([&](uint32_t events) {
    if (!(events & EPOLLIN)) return;
    // Blocks until b is heard of, which only another thread can do now.
    released = b_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    loop.Stop();
  });
  auto wb = std::make_shared<Counting>([&](uint32_t events) {
    if (events & EPOLLIN) b_heard.set_value();
  });
  ASSERT_NE(loop.Add(a.ours, wa), 0u);
  ASSERT_NE(loop.Add(b.ours, wb), 0u);
  a.Send();
  b.Send();  // one batch, most likely: a and then b
  std::thread one([&] { loop.Run(); });
  std::thread two([&] { loop.Run(); });
  one.join();
  two.join();
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace tavrel::httpserver
