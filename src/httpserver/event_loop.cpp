#include "httpserver/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"

namespace tavrel::httpserver {
namespace {

// The wake eventfd's key; a registration's key is never 0.
constexpr EventLoop::Key kWakeKey = 0;
// Events taken from epoll at once.
constexpr int kBatch = 64;

}  // namespace

EventLoop::EventLoop() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw Error("http: cannot make an event loop");
  }
}

EventLoop::~EventLoop() {
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

EventLoop::Key EventLoop::Add(int fd, std::weak_ptr<Watcher> watcher) {
  uint32_t index;
  Key key;
  {
    std::lock_guard lock(mu_);
    if (free_slots_.empty()) {
      index = uint32_t(slots_.size());
      slots_.emplace_back();
    } else {
      index = free_slots_.back();
      free_slots_.pop_back();
    }
    Slot& slot = slots_[index];
    slot.watcher = std::move(watcher);
    key = (Key(index) + 1) << 32 | slot.generation;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return key;
  int err = errno;
  Remove(key, -1);
  errno = err;
  return 0;
}

void EventLoop::Remove(Key key, int fd) {
  if (fd >= 0) {
    epoll_event ev{};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ev);
  }
  std::lock_guard lock(mu_);
  uint32_t index = uint32_t((key >> 32) - 1);
  Slot& slot = slots_[index];
  slot.watcher.reset();
  ++slot.generation;  // events already taken carry the old key
  free_slots_.push_back(index);
}

void EventLoop::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.items.push_back(std::move(task));
  // A thread of the loop that is running something comes to the task by
  // itself; only one asleep in epoll needs waking.
  if (waiting_ > 0 && !woken_) WakeLocked();
}

void EventLoop::Run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (!tasks_.empty()) {
      std::function<void()> task = tasks_.Take();
      WakeOneLocked();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (!ready_.empty()) {
      Ready ready = ready_.Take();
      std::shared_ptr<Watcher> watcher = WatcherLocked(ready.key);
      WakeOneLocked();
      lock.unlock();
      if (watcher) watcher->OnReady(ready.events);
      watcher.reset();
      lock.lock();
      continue;
    }
    ++waiting_;
    lock.unlock();
    epoll_event events[kBatch];
    int n = ::epoll_wait(epoll_fd_, events, kBatch, -1);
    int err = errno;
    lock.lock();
    --waiting_;
    if (n < 0) {
      if (err == EINTR) continue;
      throw Error("http: epoll_wait: " + std::system_category().message(err));
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 != kWakeKey) {
        ready_.items.push_back({events[i].data.u64, events[i].events});
      } else if (woken_ && !stopped_) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        woken_ = false;
      }
    }
  }
}

void EventLoop::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  WakeLocked();  // and never read again: every thread in epoll wakes
}

void EventLoop::RunPosted() {
  std::unique_lock lock(mu_);
  ready_ = {};
  while (!tasks_.empty()) {
    std::function<void()> task = tasks_.Take();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

std::shared_ptr<EventLoop::Watcher> EventLoop::WatcherLocked(Key key) const {
  uint32_t index = uint32_t((key >> 32) - 1);
  if (index >= slots_.size() || slots_[index].generation != uint32_t(key)) return nullptr;
  return slots_[index].watcher.lock();
}

void EventLoop::WakeOneLocked() {
  if (waiting_ > 0 && !woken_ && !(tasks_.empty() && ready_.empty())) WakeLocked();
}

void EventLoop::WakeLocked() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  woken_ = true;
}

}  // namespace tavrel::httpserver
