// WebRTC data channels over one SCTP association (RFC 8831, RFC 8832):
// answers the viewer's DATA_CHANNEL_OPEN and announces the channel, queues
// each channel's outgoing messages and feeds them to the association
// round-robin, and closes channels by resetting their streams. The hub
// never opens a channel itself.
//
// Plugs into the DTLS transport: DTLS application data goes to
// HandleDtlsData, and the output function given to Create sends SCTP
// packets back through DTLS. See SctpAssociation for the threads involved.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "webrtc/data_channel.h"
#include "webrtc/sctp_association.h"

namespace tavrel::webrtc {

struct SctpTransportFigures {
  uint64_t bytes_sent = 0;     // SCTP bytes handed to DTLS
  size_t buffered_amount = 0;  // bytes of all channels not yet sent
  int64_t srtt_ms = 0;         // smoothed round-trip time, 0 while unknown
};

class SctpTransport : public std::enable_shared_from_this<SctpTransport>, private SctpListener {
 public:
  // Called once per channel the viewer opens, on the dispatch thread; the
  // callee installs the channel's handlers before returning.
  using ChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;

  static std::shared_ptr<SctpTransport> Create(SctpAssociation::Output output, ChannelHandler on_channel);
  // Aborts the association; open channels report closed.
  ~SctpTransport() override;

  void HandleDtlsData(std::span<const uint8_t> packet);
  // Delivers events that usrsctp's own timers raised and retries pending
  // stream resets; the owner calls it from its periodic ticker.
  void Poll();

  // The peer's a=max-message-size (0 means no limit); messages larger than
  // this, or than kSctpMaxMessage, are refused by the channels' sends.
  void SetRemoteMaxMessage(size_t bytes);
  size_t MaxMessage() const;

  bool connected() const;
  SctpTransportFigures Figures() const;

 private:
  friend class DataChannel;
  struct Outgoing {
    uint32_t ppid;
    std::vector<uint8_t> data;
  };
  struct Channel {
    std::shared_ptr<DataChannel> handle;
    std::deque<Outgoing> queue;
    size_t queued = 0;     // bytes in `queue`
    size_t in_flight = 0;  // bytes of this channel in the association's buffer
    bool closing = false;
    bool reset_sent = false;
    bool peer_reset = false;
  };

  SctpTransport(ChannelHandler on_channel);

  // Called by DataChannel.
  bool Enqueue(uint16_t id, uint32_t ppid, std::span<const uint8_t> data);
  size_t BufferedAmount(uint16_t id) const;
  void CloseChannel(uint16_t id);

  void OnSctpUp() override;
  void OnSctpLost() override;
  void OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data) override;
  void OnSctpStreamReset(uint16_t stream, bool incoming) override;
  void OnSctpWritable() override;

  void HandleOpen(uint16_t stream, std::span<const uint8_t> message);
  // Moves queued messages into the association until it is full.
  void Pump();
  // Releases the buffer bytes the association has sent since last time.
  void Settle() const;
  std::vector<uint16_t> ResetsDue();
  // Finishes a channel whose both directions are reset (or the association
  // is gone); returns the handle to notify outside the lock.
  std::shared_ptr<DataChannel> Finish(uint16_t id);

  ChannelHandler on_channel_;
  std::unique_ptr<SctpAssociation> assoc_;

  mutable std::mutex mu_;  // guards everything below
  std::map<uint16_t, Channel> channels_;
  mutable std::deque<std::pair<uint16_t, size_t>> flight_;  // sent order, for attributing in_flight
  mutable size_t attributed_ = 0;
  uint16_t next_turn_ = 0;  // round-robin: first stream to look at
  size_t remote_max_ = 65536;
  bool up_ = false;
  bool pumping_ = false;
  bool pump_again_ = false;
};

}  // namespace tavrel::webrtc
