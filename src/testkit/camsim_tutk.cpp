#include "testkit/camsim_tutk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "testkit/process.h"
#include "testkit/sim_socket.h"

namespace tavrel::testkit {
namespace {

using Bytes = CamSimTutk::Bytes;

// The scramble key: the first 16 characters of the protocol's key text.
constexpr uint8_t kScrambleKey[16] = {'M', 'o', 'r', 'd', 'a', 'n', 't', ' ', 'q', 'u', 'i', 'n', 'c', 'e', 's', ' '};
constexpr uint8_t kSwap16[16] = {11, 9, 8, 15, 13, 10, 12, 14, 2, 1, 5, 0, 6, 4, 7, 3};
constexpr uint8_t kSwap8[8] = {7, 4, 3, 2, 1, 6, 5, 0};
constexpr uint8_t kSwap4[4] = {2, 3, 0, 1};
constexpr uint8_t kSwap2[2] = {1, 0};

uint32_t WordAt(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void SetWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t RotR(uint32_t v, unsigned s) { return (v >> s) | (v << (32 - s)); }
uint32_t RotL(uint32_t v, unsigned s) { return (v << s) | (v >> (32 - s)); }
void Le16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Le32(Bytes& b, size_t at, uint32_t v) { SetWord(b.data() + at, v); }
uint16_t Rd16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

void Swap(uint8_t* p, size_t n) {
  const uint8_t* table = n == 16 ? kSwap16 : n == 8 ? kSwap8 : n == 4 ? kSwap4 : n == 2 ? kSwap2 : nullptr;
  if (table == nullptr) return;
  uint8_t copy[16];
  std::copy(p, p + n, copy);
  for (size_t j = 0; j < n; ++j) p[j] = copy[table[j]];
}

Bytes Coded(std::span<const uint8_t> in, bool forward) {
  Bytes out(in.begin(), in.end());
  const size_t whole = out.size() / 16 * 16;
  for (size_t at = 0; at < whole; at += 16) {
    uint8_t* b = out.data() + at;
    if (forward) {
      for (unsigned i = 0; i < 4; ++i) SetWord(b + 4 * i, RotR(WordAt(b + 4 * i), 1 + 4 * i));
      for (int k = 0; k < 16; ++k) b[k] ^= kScrambleKey[k];
      Swap(b, 16);
      for (unsigned i = 0; i < 4; ++i) SetWord(b + 4 * i, RotR(WordAt(b + 4 * i), 3 + 4 * i));
    } else {
      for (unsigned i = 0; i < 4; ++i) SetWord(b + 4 * i, RotL(WordAt(b + 4 * i), 3 + 4 * i));
      Swap(b, 16);
      for (int k = 0; k < 16; ++k) b[k] ^= kScrambleKey[k];
      for (unsigned i = 0; i < 4; ++i) SetWord(b + 4 * i, RotL(WordAt(b + 4 * i), 1 + 4 * i));
    }
  }
  const size_t rest = out.size() - whole;
  uint8_t* t = out.data() + whole;
  if (forward) {
    for (size_t k = 0; k < rest; ++k) t[k] ^= kScrambleKey[k];
    Swap(t, rest);
  } else {
    Swap(t, rest);
    for (size_t k = 0; k < rest; ++k) t[k] ^= kScrambleKey[k];
  }
  return out;
}

}  // namespace

CamSimTutk::CamSimTutk(Options options) : options_(std::move(options)) {
  udp_fd_ = SimBoundSocket(SOCK_DGRAM, options_.ip, options_.port);
  active_fd_ = udp_fd_;
  other_fd_ = SimBoundSocket(SOCK_DGRAM, options_.ip, 0);
  if (options_.lookup_port != 0) lookup_fd_ = SimBoundSocket(SOCK_DGRAM, options_.ip, options_.lookup_port);
  if (!options_.spoof_ip.empty()) spoof_fd_ = SimBoundSocket(SOCK_DGRAM, options_.spoof_ip, options_.port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("camsim: pipe");
  thread_ = std::thread([this] { Serve(); });
}

CamSimTutk::~CamSimTutk() {
  StopPlay();
  const uint8_t b = 1;
  (void)!write(stop_pipe_[1], &b, 1);
  thread_.join();
  for (int fd : {udp_fd_, lookup_fd_, other_fd_, spoof_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

Bytes CamSimTutk::Scramble(std::span<const uint8_t> plain) { return Coded(plain, true); }
Bytes CamSimTutk::Unscramble(std::span<const uint8_t> wire) { return Coded(wire, false); }

std::array<uint8_t, 16> CamSimTutk::XxteaEncrypt(std::span<const uint8_t> block, std::span<const uint8_t> key) {
  uint32_t v[4];
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = WordAt(block.data() + 4 * i);
    k[i] = WordAt(key.data() + 4 * i);
  }
  const uint32_t delta = 0x9E3779B9;
  uint32_t sum = 0;
  uint32_t z = v[3];
  for (int rounds = 6 + 52 / 4; rounds > 0; --rounds) {
    sum += delta;
    const uint32_t e = (sum >> 2) & 3;
    for (unsigned p = 0; p < 4; ++p) {
      const uint32_t y = v[(p + 1) % 4];
      v[p] += (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
      z = v[p];
    }
  }
  std::array<uint8_t, 16> out;
  for (int i = 0; i < 4; ++i) SetWord(out.data() + 4 * i, v[i]);
  return out;
}

Bytes CamSimTutk::EncryptMessage(std::span<const uint8_t> plain, std::span<const uint8_t> key,
                                 std::array<uint8_t, 8> nonce) {
  if (key.size() != 32) throw std::invalid_argument("camsim: media key is not 32 bytes");
  // OpenSSL's ChaCha20 IV: the 32-bit block counter, then the 96-bit nonce.
  uint8_t iv[16] = {};
  std::copy(nonce.begin(), nonce.end(), iv + 8);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(nonce.begin(), nonce.end());
  out.resize(8 + plain.size());
  int n = 0;
  if (!EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv) ||
      (!plain.empty() && !EVP_EncryptUpdate(ctx.get(), out.data() + 8, &n, plain.data(), int(plain.size()))))
    throw std::runtime_error("camsim: chacha20");
  return out;
}

Bytes CamSimTutk::EncryptBlocks(std::span<const uint8_t> plain, std::span<const uint8_t> key,
                                std::array<uint8_t, 8> nonce, uint32_t start, uint32_t length) {
  Bytes out(17, 0);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  out[8] = 1;
  Le32(out, 9, start);
  Le32(out, 13, length);
  out.insert(out.end(), plain.begin(), plain.end());
  for (size_t at = 32; at + 16 < length; at += 160) {
    const size_t pos = 17 + start + at;
    const Bytes block = EncryptMessage(std::span(out).subspan(pos, 16), key, nonce);
    std::copy(block.begin() + 8, block.end(), out.begin() + long(pos));
  }
  return out;
}

namespace {

Bytes Ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-");
  const Result r = Run(argv);
  if (r.exit_code != 0 || r.out.empty()) throw std::runtime_error("camsim: ffmpeg: " + r.err);
  return Bytes(r.out.begin(), r.out.end());
}

// NAL units of an Annex B stream, each with its start code.
std::vector<Bytes> AnnexBUnits(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (k + 1 < starts.size() && end > starts[k] && s[end - 1] == 0) --end;
    Bytes u{0, 0, 0, 1};
    u.insert(u.end(), s.begin() + long(starts[k]), s.begin() + long(end));
    units.push_back(std::move(u));
  }
  return units;
}

}  // namespace

std::vector<CamSimTutk::MediaFrame> CamSimTutk::FfmpegVideo(bool h265, int frames) {
  const std::string n = std::to_string(frames);
  const Bytes stream =
      h265 ? Ffmpeg({"testsrc=size=160x120:rate=25", "-frames:v", n, "-c:v", "libx265", "-x265-params",
                     "log-level=none:keyint=10:min-keyint=10:bframes=0:repeat-headers=1", "-bsf:v",
                     "hevc_metadata=aud=insert", "-f", "hevc"})
           : Ffmpeg({"testsrc=size=160x120:rate=25", "-frames:v", n, "-c:v", "libx264", "-g", "10", "-bf", "0",
                     "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
  // Access units begin at the delimiters ffmpeg put in; cameras send none.
  std::vector<MediaFrame> out;
  for (Bytes& unit : AnnexBUnits(stream)) {
    const int type = h265 ? (unit[4] >> 1) & 0x3f : unit[4] & 0x1f;
    if (type == (h265 ? 35 : 9)) {
      out.push_back({uint8_t(h265 ? 0x50 : 0x4E), {}});
      continue;
    }
    if (out.empty()) continue;
    out.back().payload.insert(out.back().payload.end(), unit.begin(), unit.end());
  }
  return out;
}

std::vector<CamSimTutk::MediaFrame> CamSimTutk::FfmpegAudio(uint8_t codec, int frames) {
  const std::string seconds = std::to_string(frames * 0.04 + 0.1);
  std::vector<MediaFrame> out;
  if (codec == 0x88) {
    const Bytes s = Ffmpeg({"sine=frequency=440:sample_rate=8000", "-t", seconds, "-c:a", "aac", "-ac", "1", "-f", "adts"});
    // Each ADTS frame states its own length in 13 bits from byte 3.
    for (size_t at = 0; at + 7 <= s.size() && int(out.size()) < frames;) {
      const size_t len = size_t(s[at + 3] & 3) << 11 | size_t(s[at + 4]) << 3 | s[at + 5] >> 5;
      if (len < 7 || at + len > s.size()) break;
      out.push_back({codec, Bytes(s.begin() + long(at), s.begin() + long(at + len))});
      at += len;
    }
    return out;
  }
  const bool pcm = codec == 0x8C;
  const Bytes s = Ffmpeg({"sine=frequency=440:sample_rate=8000", "-t", seconds, "-c:a", pcm ? "pcm_s16le" : "pcm_alaw",
                          "-ac", "1", "-f", pcm ? "s16le" : "alaw"});
  const size_t size = pcm ? 640 : 320;  // 40 ms
  for (size_t at = 0; at + size <= s.size() && int(out.size()) < frames; at += size)
    out.push_back({codec, Bytes(s.begin() + long(at), s.begin() + long(at + size))});
  return out;
}

void CamSimTutk::SendFrame(const MediaFrame& frame) {
  Bytes payload = frame.payload;
  if (options_.media_key.size() == 32) {
    std::array<uint8_t, 8> nonce{};
    for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(next_nonce_ >> (8 * i));
    ++next_nonce_;
    const bool blocks = options_.h265_in_blocks && frame.codec == 0x50;
    // The region: all of the frame after its first 4 bytes.
    payload = blocks ? EncryptBlocks(payload, options_.media_key, nonce, 4, uint32_t(payload.size() - 4))
                     : EncryptMessage(payload, options_.media_key, nonce);
  }
  Bytes header(32, 0);
  header[0] = frame.codec;
  constexpr size_t kPiece = 1000;
  if (options_.version >= 25) {
    auto chunks = Chunks25(next_chunk_, header, payload, kPiece);
    next_chunk_ = uint16_t(next_chunk_ + chunks.size());
    for (const auto& c : chunks) SendSession(0, c);
  } else if (payload.size() + header.size() <= kPiece) {
    SendSession(0, WholeFrame16(header, payload));
  } else {
    for (const auto& p : Parts16(next_frame_++, header, payload, kPiece)) SendSession(0, p);
  }
}

void CamSimTutk::Play(std::vector<MediaFrame> frames, std::chrono::milliseconds gap, bool loop) {
  StopPlay();
  player_ = std::jthread([this, frames = std::move(frames), gap, loop](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    do {
      for (const MediaFrame& f : frames) {
        if (stop.stop_requested()) return;
        SendFrame(f);
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, gap, [] { return false; });
      }
    } while (loop && !stop.stop_requested());
  });
}

void CamSimTutk::StopPlay() {
  if (player_.joinable()) {
    player_.request_stop();
    player_.join();
  }
}

bool CamSimTutk::icam_passed() const {
  std::lock_guard lock(mu_);
  return icam_passed_;
}

namespace {
// What the simulated camera hides in its ICAM challenge.
constexpr uint8_t kIcamSecret[16] = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e', '-', '1', '6', 'b', 'y', 't', 'e'};
}  // namespace

void CamSimTutk::OnIcam(std::span<const uint8_t> body) {
  if (body.size() < 23 || !std::equal(body.begin(), body.begin() + 4, "ICAM")) return;
  const uint16_t kind = uint16_t(body[4] | body[5] << 8);
  Bytes reply{'I', 'C', 'A', 'M', 0, 0, 4, 0};
  reply.resize(24, 0);
  if (kind == 190) {
    reply[4] = 0xBF;
    const auto challenge = XxteaEncrypt(kIcamSecret, std::span(reinterpret_cast<const uint8_t*>(options_.icam_password.data()), 16));
    reply.insert(reply.end(), challenge.begin(), challenge.end());
    reply[15] = 16;
  } else if (kind == 192) {
    static constexpr uint8_t kTail[7] = {0, 0, 0, 0, 1, 1, 1};
    if (body.size() != 23 + 16 + 7 || !std::equal(kIcamSecret, kIcamSecret + 16, body.begin() + 23) ||
        !std::equal(kTail, kTail + 7, body.begin() + 39))
      return;  // a wrong answer gets no reply
    reply[4] = 0xC1;
    std::lock_guard lock(mu_);
    icam_passed_ = true;
  } else {
    return;
  }
  SendSession(0, CommandData(0x100, reply));
}

Bytes CamSimTutk::SessionData(uint8_t channel, std::span<const uint8_t> data) const {
  Bytes m(28 + data.size(), 0);
  m[0] = 0x04;
  m[1] = 0x02;
  m[2] = options_.version;
  m[3] = 0x0A;
  Le16(m, 4, uint16_t(m.size() - 16));
  m[8] = 0x08;
  m[9] = 0x04;
  m[10] = 0x21;
  {
    std::lock_guard lock(mu_);
    std::copy(sid_.begin(), sid_.end(), m.begin() + 12);
  }
  m[14] = channel;
  std::copy(data.begin(), data.end(), m.begin() + 28);
  return m;
}

Bytes CamSimTutk::WholeFrame16(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  Bytes d(24, 0);
  d[0] = 1;
  d[1] = 4;
  Le16(d, 14, uint16_t(header.size()));
  d.insert(d.end(), header.begin(), header.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

std::vector<Bytes> CamSimTutk::Parts16(uint16_t frame, std::span<const uint8_t> header,
                                       std::span<const uint8_t> payload, size_t piece) {
  Bytes all(payload.begin(), payload.end());
  all.insert(all.end(), header.begin(), header.end());
  std::vector<Bytes> parts;
  for (size_t at = 0; at < all.size() || parts.empty(); at += piece) {
    Bytes d(24, 0);
    d[0] = 1;
    d[1] = 3;
    Le16(d, 4, frame);
    Le32(d, 8, uint32_t(payload.size()));
    Le16(d, 12, uint16_t(parts.size()));
    Le16(d, 14, uint16_t(header.size()));
    const size_t end = std::min(all.size(), at + piece);
    d.insert(d.end(), all.begin() + at, all.begin() + end);
    parts.push_back(std::move(d));
  }
  return parts;
}

std::vector<Bytes> CamSimTutk::Chunks25(uint16_t first, std::span<const uint8_t> header,
                                        std::span<const uint8_t> payload, size_t piece, bool long_header) {
  Bytes all(payload.begin(), payload.end());
  Bytes head(32, 0);
  std::copy_n(header.begin(), std::min<size_t>(32, header.size()), head.begin());
  all.insert(all.end(), head.begin(), head.end());
  const size_t count = (all.size() + piece - 1) / piece;
  const size_t hs = long_header ? 16 : 8;
  std::vector<Bytes> chunks;
  for (size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    Bytes d(hs + 20, 0);
    d[0] = last ? 7 : 3;
    d[1] = uint8_t((long_header ? 0x08 : 0) | (last ? 0x01 : 0));
    Le16(d, hs + 2, uint16_t(first + i));
    Le16(d, hs + 4, uint16_t(count));
    Le16(d, hs + 6, uint16_t(i));
    const size_t at = i * piece;
    d.insert(d.end(), all.begin() + at, all.begin() + std::min(all.size(), at + piece));
    chunks.push_back(std::move(d));
  }
  return chunks;
}

Bytes CamSimTutk::CommandData(uint32_t id, std::span<const uint8_t> body) const {
  const size_t id_at = options_.version < 25 ? 24 : 28;
  Bytes d(id_at + 4, 0);
  d[1] = 0x70;
  Le16(d, 2, 7);
  Le16(d, 4, 9);
  Le32(d, 20, 0xA1B2C3D4);
  Le32(d, id_at, id);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

void CamSimTutk::SendWire(int fd, const Bytes& wire) {
  sockaddr_in to;
  {
    std::lock_guard lock(mu_);
    if (!have_hub_) return;
    to = hub_;
  }
  sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int CamSimTutk::active_fd() const {
  std::lock_guard lock(mu_);
  return active_fd_;
}

void CamSimTutk::Send(const Bytes& plain) { SendWire(active_fd(), Scramble(plain)); }
void CamSimTutk::SendRaw(const Bytes& wire) { SendWire(active_fd(), wire); }
void CamSimTutk::SendSpoofed(const Bytes& plain) { SendWire(spoof_fd_, Scramble(plain)); }

void CamSimTutk::MoveToOtherPort() {
  std::lock_guard lock(mu_);
  active_fd_ = other_fd_;
}

uint16_t CamSimTutk::active_port() const { return SimPortOf(active_fd()); }

std::vector<CamSimTutk::Received> CamSimTutk::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Bytes> CamSimTutk::SessionMessages(uint8_t k0, uint8_t k1) const {
  std::lock_guard lock(mu_);
  std::vector<Bytes> out;
  for (const auto& r : log_) {
    const Bytes& m = r.bytes;
    if (m.size() >= 32 && m[3] == 0x0A && m[28] == k0 && m[29] == k1) out.push_back(m);
  }
  return out;
}

std::vector<CamSimTutk::HubCommand> CamSimTutk::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::pair<Bytes, Bytes>> CamSimTutk::HubFrames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

bool CamSimTutk::logged_in() const {
  std::lock_guard lock(mu_);
  return logged_in_;
}

void CamSimTutk::Serve() {
  uint8_t buf[2048];
  for (;;) {
    std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}};
    for (int fd : {udp_fd_, other_fd_, lookup_fd_}) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) OnDatagram(fds[i].fd, buf, size_t(n), from);
    }
  }
}

Bytes CamSimTutk::ConnectReply(size_t size, std::array<uint8_t, 3> kind) const {
  Bytes m(size, 0);
  m[0] = 0x04;
  m[1] = 0x02;
  m[2] = options_.version;
  m[3] = 0x02;
  Le16(m, 4, uint16_t(size - 16));
  std::copy(kind.begin(), kind.end(), m.begin() + 8);
  return m;
}

void CamSimTutk::OnDatagram(int fd, const uint8_t* p, size_t n, const sockaddr_in& from) {
  const Bytes m = Unscramble(std::span<const uint8_t>(p, n));
  {
    std::lock_guard lock(mu_);
    log_.push_back({m, SimPortOf(fd)});
    hub_ = from;
    have_hub_ = true;
  }
  if (m.size() < 16) return;
  const std::array<uint8_t, 3> kind{m[8], m[9], m[10]};
  if (fd == lookup_fd_) {
    if (kind != std::array<uint8_t, 3>{0x03, 0x02, 0x34} || !options_.answer_connect) return;
    Bytes r = ConnectReply(options_.lookup_reply_size, {0x01, 0x03, 0x43});
    if (r.size() >= 44) {
      const std::string ip = options_.lookup_names_ip.empty() ? options_.ip : options_.lookup_names_ip;
      const uint16_t port = options_.lookup_names_port ? options_.lookup_names_port : options_.port;
      const sockaddr_in a = SimAddress(ip, port);
      std::copy_n(reinterpret_cast<const uint8_t*>(&a.sin_addr), 4, r.begin() + 40);
      std::copy_n(reinterpret_cast<const uint8_t*>(&a.sin_port), 2, r.begin() + 38);
    }
    SendWire(lookup_fd_, Scramble(r));
    return;
  }
  if (kind == std::array<uint8_t, 3>{0x01, 0x06, 0x21} && m.size() > 64 && m[64] == 1) {
    if (!options_.answer_connect) return;
    Bytes r = ConnectReply(options_.direct_reply_size, {0x02, 0x06, 0x12});
    const size_t s = r.size();
    for (int i = 0; i < 4; ++i) r[s - 13 - i] = options_.sdk[i];
    Send(r);
  } else if (kind == std::array<uint8_t, 3>{0x02, 0x04, 0x33}) {
    if (!options_.answer_connect) return;
    Bytes r = ConnectReply(options_.remote_reply_size, {0x04, 0x04, 0x33});
    if (r.size() == 52) {
      for (int i = 0; i < 4; ++i) r[51 - i] = options_.sdk[i];
    }
    Send(r);
  } else if (m[3] == 0x0A && m.size() >= 32) {
    OnSession(m);
  }
}

void CamSimTutk::OnSession(const Bytes& m) {
  const bool v25 = options_.version >= 25;
  const uint8_t k0 = m[28], k1 = m[29];
  if (k0 == 0 && (k1 == 0x00 || k1 == 0x20) && m[30] == 0x0B) {
    {
      std::lock_guard lock(mu_);
      std::copy(m.begin() + 12, m.begin() + 28, sid_.begin());
      sid_[2] = 0;
    }
    if (!options_.answer_login || k1 != 0x00) return;
    // The login's user name at bytes 52-308 and password at 309-569, each
    // NUL-padded.
    const auto text = [&](size_t at, size_t max) {
      if (m.size() < at + max) return std::string();
      const auto begin = m.begin() + static_cast<std::ptrdiff_t>(at);
      return std::string(begin, std::find(begin, begin + static_cast<std::ptrdiff_t>(max), 0));
    };
    if (!options_.login_user.empty() &&
        (text(52, 257) != options_.login_user || text(309, 261) != options_.login_password)) {
      return;
    }
    Bytes d(v25 ? 64 : 56, 0);
    d[1] = v25 ? 0x21 : 0x14;
    Send(SessionData(0, d));
    std::lock_guard lock(mu_);
    logged_in_ = true;
    return;
  }
  if (k0 == 0 && k1 == 0x70) {
    const uint16_t number = Rd16(m, 32);
    const size_t id_at = v25 ? 56 : 52;
    const size_t extra = v25 ? 8 : 4;
    const size_t n = Rd16(m, 44) - extra;
    if (m.size() < id_at + 4 + n) return;
    int arrivals;
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = command_index_.try_emplace(number, commands_.size());
      if (fresh) {
        commands_.push_back({WordAt(m.data() + id_at), Bytes(m.begin() + id_at + 4, m.begin() + id_at + 4 + n), 0});
      }
      arrivals = ++commands_[it->second].arrivals;
    }
    if (options_.ack_commands_at != 0 && arrivals == options_.ack_commands_at) {
      Bytes d(24, 0);
      d[1] = 0x71;
      Send(SessionData(0, d));
    }
    if (arrivals == 1 && WordAt(m.data() + id_at) == 0x100 && options_.icam_password.size() >= 16)
      OnIcam(std::span(m).subspan(id_at + 4, n));
    return;
  }
  if (k0 == 0x01 && k1 == 0x03 && m.size() >= 92) {
    const size_t n = Rd16(m, 36);
    if (m.size() < 92 + n) return;
    std::lock_guard lock(mu_);
    frames_.push_back({Bytes(m.begin() + 60 + n, m.begin() + 92 + n), Bytes(m.begin() + 52, m.begin() + 52 + n)});
  }
}

}  // namespace tavrel::testkit
