#include "tutk/session25.h"

#include "base/error.h"

namespace tavrel::tutk {
namespace {

// A chunk's bytes start 20 bytes into what follows its chunk header.
constexpr size_t kChunkFields = 20;
constexpr size_t kFrameHeader = 32;

size_t ChunkHeaderSize(std::span<const uint8_t> data) { return (data[1] & 0x08) ? 16 : 8; }

bool IsChunk(uint8_t kind) { return kind == 3 || kind == 5 || kind == 7; }

}  // namespace

Session25::Session25(DatagramWriter& writer, const SessionIdentifier& sid, base::Clock& clock)
    : Session16(writer, sid, clock) {}

Bytes Session25::SendIOCtrl(uint32_t id, std::span<const uint8_t> body) {
  const size_t n = body.size();
  if (60 + n > 0xFFFF + kHeaderSize) throw Error("tutk: command of " + std::to_string(n) + " bytes is too long");
  Bytes m = Message(60 + n, {0x00, 0x70, 0x0B, 0x00});
  {
    std::lock_guard lock(writer_.send_mutex());
    Put16(m, 32, seq_send_cmd1_++);
    Put16(m, 38, seq_send_cmd2_);
    Put16(m, 48, seq_send_cmd2_++);
  }
  m[37] = 0x70;
  m[40] = 1;
  Put16(m, 44, static_cast<uint16_t>(n + 8));
  Put32(m, 56, id);
  std::copy(body.begin(), body.end(), m.begin() + 60);
  return m;
}

void Session25::SendCounters() {
  Bytes m = Message(52, {0x09, 0x00, 0x0B, 0x00});
  Put16(m, 36, seq_recv_pkt0_);
  seq_recv_pkt0_ = seq_recv_pkt1_;
  Put16(m, 38, seq_recv_pkt1_);
  Put16(m, 40, seq_recv_cmd2_);
  Put16(m, 48, static_cast<uint16_t>(TimeMs()));
  std::lock_guard lock(writer_.send_mutex());
  Put16(m, 32, seq_send_cmd1_++);
  Put16(m, 46, seq_send_cnt_++);
  WriteLocked(0, std::move(m));
}

Outcome Session25::SessionRead(int channel, std::span<const uint8_t> data) {
  if (data.size() < 2) return Outcome::kUnknown;
  return channel == 0 ? ReadCh0(data) : ReadCh1(data);
}

Outcome Session25::ReadCh0(std::span<const uint8_t> data) {
  const uint8_t kind = data[0];
  if (kind == 0) {
    if (data.size() < 4) return Outcome::kUnknown;
    SendCounters();
    seq_recv_cmd2_ = Get16(data, 2);
    switch (data[1]) {
      case 0x10:
      case 0x21:
        return Outcome::kHandled;
      case 0x70:
        // A command whose 4-byte id is cut short is dropped.
        if (data.size() < 32) return Outcome::kUnknown;
        QueueCommand(data.subspan(28));
        return Outcome::kHandled;
      case 0x71:
        return Outcome::kCommandAck;
      default:
        return Outcome::kUnknown;
    }
  }
  if (IsChunk(kind)) return Reorder(data);
  if (kind == 9) {
    if (data.size() < 14) return Outcome::kUnknown;
    std::lock_guard lock(writer_.send_mutex());
    return Get16(data, 12) < seq_send_cmd1_ ? Outcome::kCommandAck : Outcome::kHandled;
  }
  if (kind == 10) {
    if (data.size() < 10) return Outcome::kUnknown;
    Bytes m = Message(48, {0x0B, 0x00, 0x0B, 0x00});
    CopyAvailable(m, 36, data, 8, 2);
    SessionWrite(0, std::move(m));
    return Outcome::kHandled;
  }
  return Outcome::kUnknown;
}

Outcome Session25::Reorder(std::span<const uint8_t> data) {
  // Too short to carry a chunk number and its fields: dropped, never kept.
  if (data.size() < ChunkHeaderSize(data) + kChunkFields) return Outcome::kUnknown;
  const uint16_t number = Get16(data, ChunkHeaderSize(data) + 2);
  if (number != rb_seq_) {
    rb_buf_[number] = Bytes(data.begin(), data.end());
    // Holds at most kReorderSize entries: a full buffer is drained below.
  }
  Outcome outcome = Outcome::kHandled;
  if (number == rb_seq_) {
    ++rb_seq_;
    outcome = HandleChunk(data);
  }
  for (;;) {
    auto next = rb_buf_.find(rb_seq_);
    if (next == rb_buf_.end()) {
      if (rb_buf_.size() < kReorderSize) break;
      // Give up missing numbers until the nearest kept chunk: the same as
      // stepping one number at a time.
      uint16_t nearest = 0xFFFF;
      for (const auto& [n, bytes] : rb_buf_) nearest = std::min<uint16_t>(nearest, static_cast<uint16_t>(n - rb_seq_));
      rb_seq_ = static_cast<uint16_t>(rb_seq_ + nearest);
      continue;
    }
    Bytes chunk = std::move(next->second);
    rb_buf_.erase(next);
    ++rb_seq_;
    outcome = HandleChunk(chunk);
    if (outcome == Outcome::kFrameQueueFull) return outcome;
  }
  return outcome;
}

Outcome Session25::HandleChunk(std::span<const uint8_t> data) {
  const auto c = data.subspan(ChunkHeaderSize(data));
  const uint16_t number = Get16(c, 2);
  const bool starts = Get16(c, 6) == 0 || Get16(c, 4) == 1;
  if (starts) {
    wait_data_.clear();
    wait_cseq_ = number;
  } else if (number != wait_cseq_) {
    return Outcome::kHandled;
  }
  const auto bytes = c.subspan(kChunkFields);
  if (wait_data_.size() + bytes.size() > kMaxFrame) {
    // Abandon the frame: the next chunk finds no match until a frame start.
    wait_data_.clear();
    wait_cseq_ = static_cast<uint16_t>(number - 1);
    return Outcome::kHandled;
  }
  wait_data_.insert(wait_data_.end(), bytes.begin(), bytes.end());
  if (!(data[1] & 0x01)) {
    ++wait_cseq_;
    return Outcome::kHandled;
  }
  seq_recv_pkt1_ = number;
  SendCounters();
  Outcome outcome = Outcome::kHandled;
  // A frame shorter than its 32-byte header is dropped.
  if (wait_data_.size() >= kFrameHeader) {
    const std::span<const uint8_t> all(wait_data_);
    const size_t payload = all.size() - kFrameHeader;
    outcome = QueueFrame(all.subspan(payload), all.first(payload));
  }
  wait_data_.clear();
  return outcome;
}

Outcome Session25::ReadCh1(std::span<const uint8_t> data) {
  const uint16_t kind = static_cast<uint16_t>(data[0] << 8 | data[1]);
  switch (kind) {
    case 0x0000:
    case 0x0900:
    case 0x0A08:
      return Outcome::kHandled;
    case 0x0007:
      ReplyCh1_0007();
      return Outcome::kHandled;
    case 0x0020: {
      Bytes m = Message(92, {0x00, 0x21, 0x0B, 0x00});
      m[44] = 0x24;
      CopyAvailable(m, 48, data, 20, 4);
      m[61] = 1;
      m[63] = 1;
      m[64] = 1;
      m[68] = 4;
      m[72] = 0xFB;
      m[73] = 0x07;
      m[74] = 0x1F;
      m[86] = 3;
      m[88] = 1;
      SessionWrite(1, std::move(m));
      return Outcome::kHandled;
    }
    default:
      return Outcome::kUnknown;
  }
}

}  // namespace tavrel::tutk
