#include "testkit/camsim_miss.h"

#include <opus/opus.h>
#include <sodium.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "codec/nal.h"
#include "codec/test_streams.h"
#include "testkit/process.h"

namespace tavrel::testkit {
namespace {

using Bytes = CamSimMiss::Bytes;

constexpr uint32_t kLogin = 256;
constexpr uint32_t kEncrypted = 0x1001;
constexpr uint32_t kEncryptedSwapped = 0x01100000;
constexpr size_t kNonce = 8;
// Pieces of a record per CS2 data message or TUTK datagram: well inside the
// 1200-byte messages of both.
constexpr size_t kPiece = 1000;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutBe32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void PutLe(Bytes& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::optional<std::array<uint8_t, 32>> FromHex(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  size_t n = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &n, nullptr) != 0 || n != 32) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

CamSimMiss::CamSimMiss(CamSimCs2& cs2, Options options) : cs2_(&cs2), options_(std::move(options)) {
  if (sodium_init() < 0) throw std::runtime_error("camsim: libsodium");
  crypto_box_keypair(public_.data(), private_.data());
  poller_ = std::jthread([this](std::stop_token st) { Poll(st); });
}

CamSimMiss::CamSimMiss(CamSimTutk& tutk, Options options) : tutk_(&tutk), options_(std::move(options)) {
  if (sodium_init() < 0) throw std::runtime_error("camsim: libsodium");
  crypto_box_keypair(public_.data(), private_.data());
  poller_ = std::jthread([this](std::stop_token st) { Poll(st); });
}

CamSimMiss::~CamSimMiss() {
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();
}

std::string CamSimMiss::public_key_hex() const {
  std::string hex(65, '\0');
  sodium_bin2hex(hex.data(), hex.size(), public_.data(), public_.size());
  hex.pop_back();
  return hex;
}

Bytes CamSimMiss::Encrypt(std::span<const uint8_t> plain) const {
  Bytes out(kNonce + plain.size());
  randombytes_buf(out.data(), kNonce);
  std::array<uint8_t, 32> key;
  {
    std::lock_guard lock(mu_);
    key = shared_;
  }
  crypto_stream_chacha20_xor(out.data() + kNonce, plain.data(), plain.size(), out.data(), key.data());
  return out;
}

Bytes CamSimMiss::Decrypt(std::span<const uint8_t> sealed) const {
  if (sealed.size() < kNonce) return {};
  std::array<uint8_t, 32> key;
  {
    std::lock_guard lock(mu_);
    key = shared_;
  }
  Bytes out(sealed.size() - kNonce);
  crypto_stream_chacha20_xor(out.data(), sealed.data() + kNonce, out.size(), sealed.data(), key.data());
  return out;
}

void CamSimMiss::Poll(std::stop_token stop) {
  size_t seen = 0;
  while (!stop.stop_requested()) {
    std::vector<std::pair<uint32_t, Bytes>> fresh;
    if (cs2_) {
      auto all = cs2_->Commands();
      fresh.assign(all.begin() + long(std::min(seen, all.size())), all.end());
      seen = all.size();
    } else {
      auto all = tutk_->Commands();
      for (size_t i = seen; i < all.size(); ++i) fresh.emplace_back(all[i].id, all[i].body);
      seen = all.size();
    }
    for (const auto& [id, body] : fresh) {
      try {
        OnCommand(id, body);
      } catch (const std::exception&) {
        // The hub may hang up before the answer goes, as with any camera:
        // the answer is dropped.
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void CamSimMiss::OnCommand(uint32_t id, const Bytes& body) {
  if (id == kLogin) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back({id, body});
      auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
      const auto hub_public =
          j.is_object() && j["public_key"].is_string() ? FromHex(j["public_key"].get<std::string>()) : std::nullopt;
      have_key_ = hub_public && crypto_box_beforenm(shared_.data(), hub_public->data(), private_.data()) == 0;
    }
    if (options_.login == Answer::kSilent) return;
    const std::string answer =
        options_.login == Answer::kAccept ? R"({"result":"success","ver":1})" : R"({"result":"fail","code":-6})";
    SendCommandRecord(options_.login_reply_id, Text(answer));
    return;
  }
  if (id != kEncrypted || body.size() < kNonce + 4) return;
  const Bytes plain = Decrypt(body);
  const uint32_t miss = Be32(plain.data());
  const Bytes miss_body(plain.begin() + 4, plain.end());
  {
    std::lock_guard lock(mu_);
    commands_.push_back({miss, miss_body});
    if (miss == 258 || miss == 0x7FFFFFFF) media_started_ = true;
  }
  auto others = [&] {
    for (const auto& [oid, obody] : options_.others_first) SendReply(oid, Text(obody));
  };
  if (miss == 262) {
    others();
    if (options_.speaker == Answer::kAccept) SendReply(263, Text("0"));
    if (options_.speaker == Answer::kRefuse) SendReply(263, Text("-1"));
  } else if (miss == 274) {
    others();
    const std::string reply =
        options_.motor_position
            ? nlohmann::json{{"ret", 0}, {"angle", options_.angle}, {"elevation", options_.elevation}}.dump()
            : R"({"ret":0})";
    Bytes b = Text(reply);
    b.push_back(0);  // cameras end their text with a NUL
    SendReply(275, b);
  }
}

std::vector<CamSimMiss::Command> CamSimMiss::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

bool CamSimMiss::media_started() const {
  std::lock_guard lock(mu_);
  return media_started_;
}

std::vector<CamSimMiss::SpeakerPacket> CamSimMiss::SpeakerPackets() const {
  std::vector<std::pair<Bytes, Bytes>> records;
  if (cs2_) {
    for (const auto& r : cs2_->MediaRecords()) {
      if (r.size() >= 32) records.emplace_back(Bytes(r.begin(), r.begin() + 32), Bytes(r.begin() + 32, r.end()));
    }
  } else {
    records = tutk_->HubFrames();
  }
  std::vector<SpeakerPacket> out;
  for (const auto& [header, payload] : records) {
    if (header.size() < 32) continue;
    out.push_back({Le32(&header[0]), Le32(&header[4]), int64_t(uint64_t(Le32(&header[20])) << 32 | Le32(&header[16])),
                   Decrypt(payload)});
  }
  return out;
}

void CamSimMiss::SendMedia(uint32_t codec_id, uint32_t sequence, uint32_t flags, int64_t unix_ms,
                           std::span<const uint8_t> plaintext) {
  const Bytes sealed = Encrypt(plaintext);
  Bytes header;
  PutLe(header, sealed.size(), 4);
  PutLe(header, codec_id, 4);
  PutLe(header, sequence, 4);
  PutLe(header, flags, 4);
  PutLe(header, uint64_t(unix_ms), 8);
  header.resize(32, 0);
  std::lock_guard lock(send_mu_);
  if (cs2_) {
    Bytes record = header;
    record.insert(record.end(), sealed.begin(), sealed.end());
    const Bytes stream = CamSimCs2::Record(record);
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < stream.size(); at += kPiece) {
      pieces.emplace_back(stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + kPiece)));
    }
    const bool tcp = !cs2_->TcpFrameHeaders().empty();
    if (tcp) {
      for (const auto& p : pieces) cs2_->Send(CamSimCs2::Data(3, seq_[3]++, p));
    } else {
      if (!cs2_->SendWindowed(3, seq_[3], pieces)) throw std::runtime_error("camsim: hub stopped acknowledging media");
      seq_[3] = uint16_t(seq_[3] + pieces.size());
    }
    return;
  }
  const bool v25 = tutk_->CommandData(0, {}).size() == 32;  // version 25 puts the id at 28
  std::vector<Bytes> parts =
      v25 ? CamSimTutk::Chunks25(frame_, header, sealed, kPiece) : CamSimTutk::Parts16(frame_, header, sealed, kPiece);
  frame_ = uint16_t(frame_ + (v25 ? parts.size() : 1));
  for (const auto& p : parts) tutk_->SendSession(0, p);
}

void CamSimMiss::SendReply(uint32_t miss_id, std::span<const uint8_t> body) {
  Bytes plain;
  PutBe32(plain, miss_id);
  plain.insert(plain.end(), body.begin(), body.end());
  SendCommandRecord(options_.swapped_reply_id ? kEncryptedSwapped : kEncrypted, Encrypt(plain));
}

void CamSimMiss::SendCommandRecord(uint32_t id, std::span<const uint8_t> body) {
  Bytes record;
  if (cs2_) PutBe32(record, id);
  record.insert(record.end(), body.begin(), body.end());
  if (cs2_) {
    SendRecord(record);
  } else {
    std::lock_guard lock(send_mu_);
    tutk_->SendSession(0, tutk_->CommandData(id, body));
  }
}

void CamSimMiss::SendRecord(std::span<const uint8_t> record) {
  if (!cs2_) throw std::runtime_error("camsim: raw command records are CS2's");
  std::lock_guard lock(send_mu_);
  const Bytes stream = CamSimCs2::Record(record);
  cs2_->Send(CamSimCs2::Data(0, seq_[0]++, stream));
}

std::vector<Bytes> CamSimMiss::EncodeVideo(bool h265, int frames, int gop) {
  std::vector<std::string> argv{"ffmpeg",
                                "-v",
                                "error",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=320x240:rate=25",
                                "-frames:v",
                                std::to_string(frames),
                                "-pix_fmt",
                                "yuv420p"};
  if (h265) {
    for (const char* a : {"-c:v", "libx265", "-x265-params"}) argv.push_back(a);
    argv.push_back("bframes=0:keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                   ":scenecut=0:repeat-headers=1:log-level=none");
    for (const char* a : {"-f", "hevc", "-"}) argv.push_back(a);
  } else {
    for (const char* a : {"-c:v", "libx264", "-bf", "0", "-sc_threshold", "0"}) argv.push_back(a);
    for (const std::string& a :
         {std::string("-g"), std::to_string(gop), std::string("-f"), std::string("h264"), std::string("-")}) {
      argv.push_back(a);
    }
  }
  const Result r = Run(argv);
  if (r.exit_code != 0) throw std::runtime_error("camsim: ffmpeg: " + r.err);
  const auto kind = h265 ? codec::Codec::kH265 : codec::Codec::kH264;
  std::vector<Bytes> out;
  for (const auto& au : codec::testing::AccessUnits(kind, base::AsBytes(r.out))) {
    Bytes annexb;
    for (codec::ByteView unit : au) {
      annexb.insert(annexb.end(), {0, 0, 0, 1});
      annexb.insert(annexb.end(), unit.begin(), unit.end());
    }
    out.push_back(std::move(annexb));
  }
  return out;
}

std::vector<Bytes> CamSimMiss::EncodeOpus(int packets) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK) throw std::runtime_error("camsim: opus encoder");
  std::vector<Bytes> out;
  std::vector<int16_t> pcm(960 * 2);
  for (int p = 0; p < packets; ++p) {
    for (int i = 0; i < 960; ++i) {
      const auto v = int16_t(8000 * std::sin(2 * M_PI * 440 * (p * 960 + i) / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    Bytes b(1275);
    const int n = opus_encode(enc, pcm.data(), 960, b.data(), int(b.size()));
    if (n < 0) break;
    b.resize(size_t(n));
    out.push_back(std::move(b));
  }
  opus_encoder_destroy(enc);
  return out;
}

int CamSimMiss::DecodedFrames(bool h265, const Bytes& annexb) {
  const auto r = Run({"ffmpeg", "-v", "error", "-f", h265 ? "hevc" : "h264", "-i", "pipe:", "-f", "framecrc", "-"},
                     std::string_view(reinterpret_cast<const char*>(annexb.data()), annexb.size()));
  if (!r.err.empty()) return -1;
  int n = 0;
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    if (r.out[at] != '#') ++n;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

}  // namespace tavrel::testkit
