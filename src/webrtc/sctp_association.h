// One SCTP association over DTLS (RFC 8261), run by usrsctp in AF_CONN
// mode: the association's packets come in through HandleDtlsData and go
// out through the output function, so the DTLS layer carries them.
//
// Threads: usrsctp calls back from its own timer thread as well as from
// inside our calls into it. Those callbacks only queue events; the events
// reach the listener from Dispatch, which HandleDtlsData runs before it
// returns and the owner also calls from its ticker (so events raised by
// usrsctp's timers are seen too). Send and ResetStream never dispatch, so a
// sender holding its own locks never finds a listener call inside them. Listener calls are never made with a lock
// of the association held, and one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

struct socket;

namespace tavrel::webrtc {

// The largest message we accept and advertise (a=max-message-size).
inline constexpr size_t kSctpMaxMessage = 256 * 1024;
inline constexpr uint16_t kSctpPort = 5000;

class SctpListener {
 public:
  virtual ~SctpListener() = default;
  virtual void OnSctpUp() = 0;
  // The association is gone (aborted, timed out or shut down).
  virtual void OnSctpLost() = 0;
  virtual void OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data) = 0;
  // A stream was reset: `incoming` when the peer reset its outgoing side,
  // else our own outgoing reset completed (or was refused).
  virtual void OnSctpStreamReset(uint16_t stream, bool incoming) = 0;
  // Room freed in the send buffer: pending messages may go now.
  virtual void OnSctpWritable() = 0;
};

// How a message travels: the data channel's reliability.
struct SctpSendPolicy {
  bool ordered = true;
  int max_retransmits = -1;   // -1: no limit
  int max_lifetime_ms = -1;   // -1: no limit
};

enum class SctpSendResult { kSent, kWouldBlock, kError };

struct SctpFigures {
  uint64_t bytes_sent = 0;      // all SCTP packet bytes handed to DTLS
  size_t in_flight = 0;         // bytes inside the association's send buffer
  int64_t srtt_ms = 0;          // smoothed round-trip time, 0 while unknown
};

class SctpAssociation {
 public:
  // Sends one SCTP packet through DTLS. Called from any thread, including
  // usrsctp's; must not block or call back into the association.
  using Output = std::function<void(std::span<const uint8_t> packet)>;

  // Creates the socket and starts the association (both ends connect, as
  // WebRTC does). `listener` must outlive the association. Throws
  // tavrel::Error when usrsctp refuses to create the socket.
  SctpAssociation(Output output, SctpListener& listener);
  // Aborts the association. Call only when no other thread is inside it.
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // One decrypted DTLS application record (one SCTP packet).
  void HandleDtlsData(std::span<const uint8_t> packet);

  // Queues one whole message. kWouldBlock when the send buffer has no room
  // for it now (wait for OnSctpWritable); kError when it can never go.
  SctpSendResult Send(uint16_t stream, uint32_t ppid, const SctpSendPolicy& policy, std::span<const uint8_t> data);

  // Resets our outgoing side of `stream` once its queued data is sent.
  // False when usrsctp cannot take the request now (retry later).
  bool ResetStream(uint16_t stream);

  SctpFigures Figures() const;
  // Bytes inside the send buffer now (cheap; Figures also asks usrsctp).
  size_t InFlight() const { return in_flight_.load(); }
  // Delivers queued events to the listener.
  void Dispatch();

 private:
  friend struct SctpCallbacks;
  struct Event {
    enum class Kind { kUp, kLost, kMessage, kReset, kWritable };
    explicit Event(Kind k, uint16_t s = 0, uint32_t p = 0, bool in = false, std::vector<uint8_t> d = {})
        : kind(k), stream(s), ppid(p), incoming(in), data(std::move(d)) {}
    Kind kind;
    uint16_t stream;
    uint32_t ppid;
    bool incoming;
    std::vector<uint8_t> data;
  };
  void OnData(const void* data, size_t size, uint16_t stream, uint32_t ppid, int flags);
  void OnNotification(const uint8_t* data, size_t size);
  void OnSendSpace(uint32_t free_bytes);
  void OnOutput(std::span<const uint8_t> packet);
  void Post(Event event);

  Output output_;
  SctpListener& listener_;
  uintptr_t id_;
  struct socket* sock_ = nullptr;
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<size_t> in_flight_{0};

  std::mutex mu_;  // guards the fields below
  std::deque<Event> events_;
  std::map<uint16_t, std::vector<uint8_t>> partial_;  // messages being reassembled
  std::map<uint16_t, bool> oversize_;                 // streams dropping a too-large message
  bool dispatching_ = false;
};

}  // namespace tavrel::webrtc
