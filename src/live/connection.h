// Producers and consumers of the media graph.
//
// A producer is one camera connection: it lists the medias it delivers
// (direction recvonly), answers a track request with a receiver (the same
// receiver for the same codec), runs in Start until the connection ends and
// is ended by Stop. A consumer lists the medias it accepts (sendonly), binds
// a track with AddTrack and is ended by Stop.
//
// ConnectionBase holds what both kinds share: an id from one process-wide
// counter, a format name, medias, receivers, senders, byte counters and the
// descriptive fields shown in status pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "live/media.h"
#include "live/receiver.h"
#include "live/sender.h"

namespace tavrel::live {

class Producer {
 public:
  virtual ~Producer() = default;
  virtual std::vector<Media> Medias() = 0;
  // The receiver of the track for this media and codec; the same receiver for
  // the same codec; nullptr when the producer has no such track.
  virtual std::shared_ptr<Receiver> Track(const Media& media, const Codec& codec) = 0;
  // Runs the connection; blocks until it ends. Returns normally on a clean
  // end, throws the error that ended it otherwise.
  virtual void Start() = 0;
  // Ends the connection; Start then returns. Safe from any thread, repeatable.
  virtual void Stop() = 0;
};

// Producers whose camera can be asked for a keyframe also implement this.
class KeyframeRequester {
 public:
  virtual ~KeyframeRequester() = default;
  virtual void RequestKeyframe() = 0;  // throws on failure
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual std::vector<Media> Medias() = 0;
  // Binds the track of `receiver` to this consumer's media with the matched
  // codec; throws when it cannot.
  virtual void AddTrack(const Media& media, const Codec& codec, const std::shared_ptr<Receiver>& receiver) = 0;
  virtual void Stop() = 0;
};

// Next id of the process-wide connection counter (1, 2, ...).
uint32_t NextConnectionId();

class ConnectionBase {
 public:
  ConnectionBase(std::string format, std::vector<Media> medias);

  uint32_t id() const { return id_; }
  const std::string& format() const { return format_; }
  const std::vector<Media>& medias() const { return medias_; }

  // The receiver for a media and codec of this connection, made on first ask.
  std::shared_ptr<Receiver> ReceiverFor(const Media& media, const Codec& codec);
  // For producers that send one codec per media: the receiver of the first
  // of this connection's medias of `media`'s kind whose first codec has
  // `codec`'s name, and that media's index; a null receiver without one.
  std::pair<size_t, std::shared_ptr<Receiver>> FirstCodecReceiver(const Media& media, const Codec& codec);
  void AddSender(std::shared_ptr<Sender> sender);
  // Stops every sender made for this connection.
  void StopSenders();
  // Printed names of the codecs of the senders made, in order.
  std::vector<std::string> SenderCodecs() const;

  void CountSent(size_t n) { bytes_sent_.fetch_add(n, std::memory_order_relaxed); }
  void CountReceived(size_t n) { bytes_received_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }
  uint64_t bytes_received() const { return bytes_received_.load(std::memory_order_relaxed); }

  // Descriptive fields, set by the owner before use.
  std::string protocol, remote_addr, source, url;

 private:
  const uint32_t id_;
  const std::string format_;
  const std::vector<Media> medias_;
  mutable std::mutex mu_;  // guards receivers_ and senders_
  std::vector<std::shared_ptr<Receiver>> receivers_;
  std::vector<std::shared_ptr<Sender>> senders_;
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> bytes_received_{0};
};

}  // namespace tavrel::live
