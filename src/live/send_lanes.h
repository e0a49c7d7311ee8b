// Where frames channels really send: a frame sender writes to a sink that
// only queues (so a viewer's SCTP and DTLS work stays out of the camera's
// frame delivery), and a few lanes on the engine's pool hand the queued
// messages to the data channels, each channel's in order. A lane wakes
// once for all the channels that became ready while it slept, so one frame
// to many viewers costs a wake-up per lane, not per viewer.
//
// Messages waiting in a sink count in its BufferedAmount, so the sender's
// congestion rule (over 1 MiB, or older than the largest queue delay)
// bounds them too. When a channel refuses a message, the sink closes the
// channel and refuses everything after.
#pragma once

#include <memory>
#include <vector>

#include "live/frame_sender.h"
#include "live/task_pool.h"

namespace tavrel::webrtc {
class DataChannel;
}

namespace tavrel::live {

class SendLanes {
 public:
  // `pool` must outlive the lanes' work (close it first).
  SendLanes(TaskPool& pool, size_t lanes);
  ~SendLanes();
  // A sink for the channel on the next lane (round robin). Any thread.
  std::shared_ptr<FrameSink> Sink(std::shared_ptr<webrtc::DataChannel> channel);

  struct Lane;

 private:
  std::vector<std::shared_ptr<Lane>> lanes_;
  std::atomic<size_t> next_{0};
};

}  // namespace tavrel::live
