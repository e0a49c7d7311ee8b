// An edge-triggered epoll loop for a server's sockets and tasks.
//
// A descriptor is registered once, for reading and writing, and its
// watcher hears of every change in its readiness: a watcher reads or writes
// until the socket says "would block" (or a read brings less than asked
// for), and then waits with no system call at all. Tasks may be posted
// from any thread.
//
// Any number of threads may run one loop. Events a thread has taken from
// epoll wait in the loop's queue, not the thread's, so a watcher that
// blocks holds up only its own descriptor: another thread running the loop
// takes the rest. One descriptor's watcher may be called on two threads at
// once; it serialises itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel::httpserver {

class EventLoop {
 public:
  // Hears of a registered descriptor on a thread running the loop.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // events: epoll's EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR.
    virtual void OnReady(uint32_t events) = 0;
  };
  // Names a registration; never 0.
  using Key = uint64_t;

  // Throws Error "http: cannot make an event loop" when the system gives
  // no epoll or eventfd descriptor.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread. watcher hears of fd until Remove or until it is gone, at
  // once of what is ready already. 0 when epoll refuses fd (errno says why).
  Key Add(int fd, std::weak_ptr<Watcher> watcher);
  // Any thread, before fd closes. Events already taken for it are dropped.
  void Remove(Key key, int fd);

  // Any thread: task runs soon on a thread of Run.
  void Post(std::function<void()> task);

  // Runs watchers and tasks until Stop; returns at once after it. Throws
  // Error when epoll fails for a reason other than a signal.
  void Run();
  // Any thread: every Run returns after what it is running now.
  void Stop();
  // After Stop, on the calling thread: runs the tasks posted so far and the
  // ones they post, and drops the events still queued.
  void RunPosted();

 private:
  struct Slot {
    std::weak_ptr<Watcher> watcher;
    uint32_t generation = 0;
  };
  struct Ready {
    Key key;
    uint32_t events;
  };
  // A queue that keeps its room: steady traffic allocates nothing.
  template <typename T>
  struct Fifo {
    std::vector<T> items;
    size_t head = 0;
    bool empty() const { return head == items.size(); }
    T Take() {
      T item = std::move(items[head++]);
      if (empty()) {
        items.clear();
        head = 0;
      }
      return item;
    }
  };

  std::shared_ptr<Watcher> WatcherLocked(Key key) const;
  // Wakes a thread waiting in epoll when work is queued that this thread
  // will not get to at once.
  void WakeOneLocked();
  void WakeLocked();

  const int epoll_fd_;
  const int wake_fd_;  // an eventfd, level-triggered: Stop leaves it readable
  std::mutex mu_;      // guards what follows
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  Fifo<Ready> ready_;
  Fifo<std::function<void()>> tasks_;
  size_t waiting_ = 0;  // threads in epoll_wait
  bool woken_ = false;  // wake_fd_ is readable
  bool stopped_ = false;
};

}  // namespace tavrel::httpserver
