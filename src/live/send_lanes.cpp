#include "live/send_lanes.h"

#include <deque>
#include <mutex>

#include "webrtc/data_channel.h"

namespace tavrel::live {
namespace {

class QueuedSink;

}  // namespace

struct SendLanes::Lane : std::enable_shared_from_this<Lane> {
  explicit Lane(TaskPool& p) : pool(p) {}
  // The sink has messages; runs them soon.
  void Ready(std::shared_ptr<QueuedSink> sink);
  void Run();

  TaskPool& pool;
  std::mutex mu;  // guards ready and scheduled
  std::deque<std::shared_ptr<QueuedSink>> ready;
  bool scheduled = false;  // a run is posted or running
};

namespace {

class QueuedSink : public FrameSink, public std::enable_shared_from_this<QueuedSink> {
 public:
  QueuedSink(std::shared_ptr<webrtc::DataChannel> c, std::shared_ptr<SendLanes::Lane> lane)
      : channel_(std::move(c)), lane_(std::move(lane)) {}
  size_t BufferedAmount() const override { return channel_->BufferedAmount() + waiting_.load(); }
  bool SendBinary(std::span<const uint8_t> data) override { return Queue(true, data); }
  bool SendText(std::string_view text) override {
    return Queue(false, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Sends what is queued, on the lane.
  void Drain() {
    for (;;) {
      Message m;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          ready_ = false;
          return;
        }
        m = std::move(queue_.front());
        queue_.pop_front();
      }
      bool ok = m.binary ? channel_->SendBinary(m.data)
                         : channel_->SendText(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
      waiting_ -= m.data.size();
      if (!ok) {
        {
          std::lock_guard lock(mu_);
          failed_ = true;
          ready_ = false;
          for (const auto& q : queue_) waiting_ -= q.data.size();
          queue_.clear();
        }
        channel_->Close();
        return;
      }
    }
  }

 private:
  struct Message {
    bool binary = false;
    std::vector<uint8_t> data;
  };
  bool Queue(bool binary, std::span<const uint8_t> data) {
    if (!channel_->IsOpen()) return false;
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (failed_) return false;
      queue_.push_back({binary, std::vector<uint8_t>(data.begin(), data.end())});
      waiting_ += data.size();
      wake = !ready_;
      ready_ = true;
    }
    if (wake) lane_->Ready(shared_from_this());
    return true;
  }

  const std::shared_ptr<webrtc::DataChannel> channel_;
  const std::shared_ptr<SendLanes::Lane> lane_;
  std::atomic<size_t> waiting_{0};  // bytes queued here
  std::mutex mu_;                   // guards the fields below
  std::deque<Message> queue_;
  bool ready_ = false;  // handed to the lane and not yet drained empty
  bool failed_ = false;
};

}  // namespace

void SendLanes::Lane::Ready(std::shared_ptr<QueuedSink> sink) {
  bool post;
  {
    std::lock_guard lock(mu);
    ready.push_back(std::move(sink));
    post = !scheduled;
    scheduled = true;
  }
  if (post && !pool.Post([self = shared_from_this()] { self->Run(); })) Run();  // the pool has stopped
}

void SendLanes::Lane::Run() {
  for (;;) {
    std::shared_ptr<QueuedSink> sink;
    {
      std::lock_guard lock(mu);
      if (ready.empty()) {
        scheduled = false;
        return;
      }
      sink = std::move(ready.front());
      ready.pop_front();
    }
    sink->Drain();
  }
}

SendLanes::SendLanes(TaskPool& pool, size_t lanes) {
  for (size_t i = 0; i < std::max<size_t>(lanes, 1); ++i) lanes_.push_back(std::make_shared<Lane>(pool));
}

SendLanes::~SendLanes() = default;

std::shared_ptr<FrameSink> SendLanes::Sink(std::shared_ptr<webrtc::DataChannel> channel) {
  auto& lane = lanes_[next_++ % lanes_.size()];
  return std::make_shared<QueuedSink>(std::move(channel), lane);
}

}  // namespace tavrel::live
