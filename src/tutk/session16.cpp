#include "tutk/session16.h"

#include <algorithm>

#include "base/error.h"

namespace tavrel::tutk {
namespace {

constexpr size_t kLoginSize = 598;
constexpr size_t kMaxUser = 257;
constexpr size_t kMaxPassword = 261;
// Byte 14 of a session message names its channel.
constexpr size_t kChannelByte = 14;
// The length field is 16 bits.
constexpr size_t kMaxMessage = 0xFFFF + kHeaderSize;
// A frame part's bytes start here in the session data.
constexpr size_t kPartHeader = 24;

void PutText(Bytes& m, size_t at, std::string_view text, size_t max) {
  std::copy_n(text.begin(), std::min(text.size(), max), m.begin() + at);
}

void CheckSize(size_t size, std::string_view what, size_t n) {
  if (size > kMaxMessage) throw Error("tutk: " + std::string(what) + " of " + std::to_string(n) + " bytes is too long");
}

}  // namespace

Session16::Session16(DatagramWriter& writer, const SessionIdentifier& sid, base::Clock& clock)
    : writer_(writer), sid16_(sid), clock_(clock) {}

Bytes Session16::Message(size_t size, std::array<uint8_t, 4> sub_kind) const {
  return SessionMessage(size, sid16_, sub_kind);
}

Bytes Session16::ClientStart(int variant, std::string_view user, std::string_view password) {
  Bytes m = Message(kLoginSize, {0x00, static_cast<uint8_t>(variant == 0 ? 0x00 : 0x20), 0x0B, 0x00});
  Put16(m, 44, 546);
  m[46] = variant == 0 ? 1 : 0;
  Put32(m, 48, TimeMs());
  PutText(m, 52, user, kMaxUser);
  PutText(m, 309, password, kMaxPassword);
  m[570] = 4;
  m[574] = 0xFB;
  m[575] = 0x07;
  m[576] = 0x1F;
  m[588] = 3;
  return m;
}

void Session16::Close() {
  raw_cmd_.Close();
  raw_pkt_.Close();
}

std::optional<Frame> Session16::RecvFrameData() { return raw_pkt_.Pop(std::stop_token()); }

std::optional<Command> Session16::RecvIOCtrl() {
  auto raw = raw_cmd_.Pop(std::stop_token());
  if (!raw) return std::nullopt;
  // Only commands of at least 4 bytes are queued.
  return Command{Get32(*raw, 0), Bytes(raw->begin() + 4, raw->end())};
}

std::optional<Bytes> Session16::SendFrameData(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  const size_t n = payload.size();
  if (n > 0xFFFF) throw Error("tutk: frame of " + std::to_string(n) + " bytes is too long");
  Bytes m = Message(92 + n, {0x01, 0x03, 0x0B, 0x00});
  {
    std::lock_guard lock(writer_.send_mutex());
    Put16(m, 32, seq_send_aud_++);
  }
  Put16(m, 36, static_cast<uint16_t>(n));
  m[42] = 0x28;
  Put16(m, 44, static_cast<uint16_t>(n + 40));
  Put16(m, 46, static_cast<uint16_t>(TimeMs()));
  m[48] = 1;
  std::copy(payload.begin(), payload.end(), m.begin() + 52);
  constexpr std::array<uint8_t, 8> kTrailer{'O', 'D', 'U', 'A', 0x20, 0, 0, 0};
  std::copy(kTrailer.begin(), kTrailer.end(), m.begin() + 52 + n);
  std::copy_n(header.begin(), std::min<size_t>(header.size(), 32), m.begin() + 60 + n);
  return m;
}

Bytes Session16::SendIOCtrl(uint32_t id, std::span<const uint8_t> body) {
  const size_t n = body.size();
  CheckSize(56 + n, "command", n);
  Bytes m = Message(56 + n, {0x00, 0x70, 0x0B, 0x00});
  {
    std::lock_guard lock(writer_.send_mutex());
    Put16(m, 32, ++seq_send_cmd1_);
  }
  Put16(m, 44, static_cast<uint16_t>(n + 4));
  Put32(m, 48, TimeMs());
  Put32(m, 52, id);
  std::copy(body.begin(), body.end(), m.begin() + 56);
  return m;
}

void Session16::SessionWrite(int channel, Bytes message) {
  std::lock_guard lock(writer_.send_mutex());
  WriteLocked(channel, std::move(message));
}

void Session16::WriteLocked(int channel, Bytes message) {
  if (channel == 0) {
    Put16(message, 6, seq_send_ch0_++);
  } else {
    Put16(message, 6, seq_send_ch1_++);
    message[kChannelByte] = 1;
  }
  writer_.WriteLocked(message);
}

void Session16::QueueCommand(std::span<const uint8_t> id_and_body) {
  // A reader that lets 10 commands pile up loses the newest.
  raw_cmd_.TryPush(Bytes(id_and_body.begin(), id_and_body.end()));
}

Outcome Session16::QueueFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  Frame f{Bytes(header.begin(), header.end()), Bytes(payload.begin(), payload.end())};
  return raw_pkt_.TryPush(std::move(f)) ? Outcome::kHandled : Outcome::kFrameQueueFull;
}

void Session16::ReplyCh1_0007() {
  Bytes m = Message(56, {0x01, 0x0A, 0x0B, 0x00});
  m[48] = 1;
  SessionWrite(1, std::move(m));
}

Outcome Session16::SessionRead(int channel, std::span<const uint8_t> data) {
  if (data.size() < 2) return Outcome::kUnknown;
  return channel == 0 ? ReadCh0(data) : ReadCh1(data);
}

Outcome Session16::ReadCh0(std::span<const uint8_t> data) {
  if (data[0] == 0 && data[1] == 0x70) {
    // A command whose 4-byte id is cut short is dropped unacknowledged.
    if (data.size() < 28) return Outcome::kUnknown;
    Bytes ack = Message(52, {0x00, 0x71, data[2], data[3]});
    CopyAvailable(ack, 32, data, 4, 2);
    CopyAvailable(ack, 48, data, 20, 4);
    SessionWrite(0, std::move(ack));
    QueueCommand(data.subspan(24));
    return Outcome::kHandled;
  }
  if (data[0] == 0 && data[1] == 0x71) return Outcome::kCommandAck;
  if (data[0] == 0 && data[1] == 0x12) {
    Bytes m = Message(72, {0x00, 0x13, 0x0B, 0x00});
    m[44] = 0x14;
    CopyAvailable(m, 52, data, 24, 20);
    SessionWrite(0, std::move(m));
    return Outcome::kHandled;
  }
  if (data[0] == 1 && data[1] == 4) {
    if (data.size() < kPartHeader) return Outcome::kUnknown;
    const size_t h = Get16(data, 14);
    if (kPartHeader + h > data.size()) return Outcome::kUnknown;
    return QueueFrame(data.subspan(kPartHeader, h), data.subspan(kPartHeader + h));
  }
  if (data[0] == 1 && data[1] == 3) return Reassemble(data);
  return Outcome::kUnknown;
}

Outcome Session16::Reassemble(std::span<const uint8_t> data) {
  if (data.size() < kPartHeader) return Outcome::kUnknown;
  const uint16_t frame = Get16(data, 4);
  const size_t payload_size = Get32(data, 8);
  const uint16_t part = Get16(data, 12);
  const size_t header_size = Get16(data, 14);
  if (part == 0) {
    wait_fseq_ = frame;
    wait_cseq_ = 0;
    wait_data_.clear();
    wait_size_ = payload_size + header_size;
    if (wait_size_ > kMaxFrame) {
      // Too big to collect: the parts that follow find no frame in progress.
      wait_size_ = 0;
      wait_cseq_ = 0;
      return Outcome::kHandled;
    }
  } else if (frame != wait_fseq_ || part != wait_cseq_) {
    wait_cseq_ = 0;
    wait_data_.clear();
    return Outcome::kHandled;
  }
  const auto bytes = data.subspan(kPartHeader);
  wait_data_.insert(wait_data_.end(), bytes.begin(), bytes.end());
  if (wait_data_.size() < wait_size_) {
    ++wait_cseq_;
    return Outcome::kHandled;
  }
  wait_cseq_ = 0;
  Outcome outcome = Outcome::kHandled;
  // A payload size past the collected bytes leaves nothing sound to queue.
  if (payload_size <= wait_data_.size()) {
    const std::span<const uint8_t> all(wait_data_);
    outcome = QueueFrame(all.subspan(payload_size), all.first(payload_size));
  }
  wait_data_.clear();
  return outcome;
}

Outcome Session16::ReadCh1(std::span<const uint8_t> data) {
  if (data[0] != 0) return Outcome::kUnknown;
  switch (data[1]) {
    case 0x00: {
      if (data.size() < 32) return Outcome::kUnknown;
      Bytes ack = Message(84, {0x00, 0x14, 0x0B, 0x00});
      ack[44] = 0x20;
      CopyAvailable(ack, 48, data, 20, 4);
      CopyAvailable(ack, 52, data, data.size() - 32, 32);
      Bytes follow = Message(64, {0x00, 0x12, 0x0B, 0x00});
      follow[44] = 0x0C;
      follow[52] = 2;
      follow[56] = 1;
      follow[61] = 1;
      std::lock_guard lock(writer_.send_mutex());
      WriteLocked(1, std::move(ack));
      WriteLocked(1, std::move(follow));
      return Outcome::kHandled;
    }
    case 0x07:
      ReplyCh1_0007();
      return Outcome::kHandled;
    case 0x08: {
      Bytes m = Message(56, {0x01, 0x09, 0x0B, 0x00});
      CopyAvailable(m, 48, data, 20, 8);
      SessionWrite(1, std::move(m));
      return Outcome::kHandled;
    }
    case 0x13:
      return Outcome::kHandled;
    default:
      return Outcome::kUnknown;
  }
}

}  // namespace tavrel::tutk
