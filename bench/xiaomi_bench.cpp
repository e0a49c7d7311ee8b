// CS2 receive over UDP on loopback: 1200-byte data messages carrying media
// records (one 30 KB frame each), 5% of them swapped with their neighbour
// and 5% sent twice. Measured beside a bare UDP read-and-ack loop fed the
// same datagrams in the same run:
//   - MB/s of media records per core of the receive task (CPU time of the
//     "cs2-receive" thread) against the loop's MB/s per core of its thread;
//   - latency per frame from sending its last datagram to the record being
//     readable (the loop: to that datagram being read), p50 and p99;
//   - a paced run at 8 Mbit/s: frames lost.
// The TUTK receive path (descramble, chunks put in order, reassembly) is
// measured the same way on the same frames, sent as version-25 chunks by
// the TUTK simulator: MB/s of frames per core of "tutk-receive" and the
// latency from a frame's last chunk leaving to the frame being readable.
// The MISS media path (provider/mihome/miss) in process: per frame of 2 KB
// and of 200 KB, decrypting the record, reading its header, converting the
// unit to length-prefixed form, the receiver and a frame tap; MB/s per core
// of the whole process (every thread's CPU time), beside ChaCha20 alone over
// the same records on one core. Then over CS2 on loopback: the latency from
// the simulator starting to send a frame to a frame hub subscriber having
// it (a live::Stream on the MISS producer), beside the CS2 connection alone
// read by a plain loop on the same frames from the same simulator; p50 and
// p99 of both and of the difference.
// The legacy camera frame path after the TUTK receive (decryption of whole
// messages or of gwagl01's H.265 blocks, Annex B to length-prefixed, packet
// numbering) is timed on the reading thread alone: MB/s of frames per core,
// beside the TUTK receive task's figure from the same run.
// Usage: bench_xiaomi [frames, default 1500]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/nal.h"
#include "live/frame_tap.h"
#include "live/stream.h"
#include "provider/mihome/miss/cs2/conn.h"
#include "provider/mihome/miss/packet.h"
#include "provider/mihome/miss/producer.h"
#include "testkit/camsim_cs2.h"
#include "testkit/camsim_miss.h"
#include "testkit/camsim_tutk.h"
#include "tutk/conn.h"
#include "xiaomi/legacy/codecs.h"
#include "xiaomi/legacy/decrypt.h"

namespace {

using namespace tavrel;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using testkit::CamSimCs2;

constexpr size_t kFrameBytes = 30 * 1024;  // payload per media record
constexpr size_t kPiece = 1200 - 8;        // stream bytes per data message
// Datagrams in flight before the sender waits for acknowledgements: keeps
// the socket buffers from overflowing, for both receivers alike.
constexpr size_t kWindow = 32;

struct Datagram {
  Bytes bytes;
  uint32_t index;       // place in the stream (its sequence number, unwrapped)
  int completes_frame;  // the frame whose last byte it carries, or -1
  uint16_t seq() const { return static_cast<uint16_t>(index); }
};

// Follows which stream positions have arrived (or left): a frame is whole
// once every datagram up to the one completing it is in, which with
// reordering can be later than that datagram itself.
class Completion {
 public:
  Completion(const std::vector<Datagram>& datagrams, int frames) : seen_(datagrams.size()), done_(frames) {
    for (const auto& d : datagrams) {
      if (d.completes_frame >= 0) frame_at_.resize(std::max<size_t>(frame_at_.size(), d.index + 1), -1);
      if (d.completes_frame >= 0) frame_at_[d.index] = d.completes_frame;
    }
  }
  // Marks a datagram in; stamps every frame that became whole.
  void Mark(uint32_t index, Clock::time_point now) {
    if (index >= seen_.size() || seen_[index]) return;
    seen_[index] = true;
    for (; next_ < seen_.size() && seen_[next_]; ++next_) {
      if (next_ < frame_at_.size() && frame_at_[next_] >= 0) done_[static_cast<size_t>(frame_at_[next_])] = now;
    }
  }
  const std::vector<Clock::time_point>& times() const { return done_; }

 private:
  std::vector<bool> seen_;
  std::vector<int> frame_at_;
  size_t next_ = 0;
  std::vector<Clock::time_point> done_;
};

// The frames as data messages on channel 3, then 5% swapped with the next
// and 5% sent again a little later.
std::vector<Datagram> MakeDatagrams(int frames, uint32_t seed) {
  Bytes stream;
  std::vector<size_t> frame_end;
  for (int f = 0; f < frames; ++f) {
    Bytes body(32 + kFrameBytes, static_cast<uint8_t>(f));
    for (int i = 0; i < 4; ++i) body[8 + i] = static_cast<uint8_t>(f >> (8 * i));
    const Bytes record = CamSimCs2::Record(body);
    stream.insert(stream.end(), record.begin(), record.end());
    frame_end.push_back(stream.size());
  }
  std::vector<Datagram> out;
  size_t next_frame = 0;
  for (size_t at = 0, seq = 0; at < stream.size(); at += kPiece, ++seq) {
    const size_t end = std::min(at + kPiece, stream.size());
    int completes = -1;
    while (next_frame < frame_end.size() && frame_end[next_frame] <= end) completes = static_cast<int>(next_frame++);
    out.push_back({CamSimCs2::Data(3, static_cast<uint16_t>(seq), Bytes(stream.begin() + at, stream.begin() + end)),
                   static_cast<uint32_t>(seq), completes});
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pct(0, 99);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (pct(rng) < 5) std::swap(out[i], out[i + 1]), ++i;
  }
  std::vector<Datagram> with_dups;
  for (size_t i = 0; i < out.size(); ++i) {
    with_dups.push_back(out[i]);
    if (pct(rng) < 5 && i >= 3) {
      Datagram again = out[i - 3];
      again.completes_frame = -1;
      with_dups.push_back(again);
    }
  }
  return with_dups;
}

// CPU time of this process's thread with the given name, in seconds.
double ThreadCpuSeconds(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  double seconds = 0;
  while (dirent* e = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != name) continue;
    uint64_t ns = 0;
    std::ifstream(task + "/schedstat") >> ns;
    seconds = static_cast<double>(ns) / 1e9;
  }
  closedir(dir);
  return seconds;
}

double ThisThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sends the datagrams in order, at most kWindow ahead of the receiver's
// acknowledgements, or paced to `bits_per_second` when given. Records when
// each frame's last needed datagram left.
std::vector<Clock::time_point> SendAll(const std::vector<Datagram>& datagrams, int frames,
                                       const std::function<void(const Bytes&)>& send,
                                       const std::function<bool(uint16_t)>& acked, double bits_per_second = 0) {
  Completion sent(datagrams, frames);
  const auto start = Clock::now();
  double bits = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    if (bits_per_second > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(bits / bits_per_second)));
    } else if (i >= kWindow) {
      const auto limit = Clock::now() + std::chrono::seconds(5);
      while (!acked(datagrams[i - kWindow].seq()) && Clock::now() < limit) std::this_thread::yield();
    }
    send(datagrams[i].bytes);
    bits += 8.0 * static_cast<double>(datagrams[i].bytes.size());
    sent.Mark(datagrams[i].index, Clock::now());
  }
  return sent.times();
}

struct Figures {
  double mb_per_core_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  int frames_read = 0;
};

void Latencies(Figures& f, const std::vector<Clock::time_point>& sent, const std::vector<Clock::time_point>& read) {
  std::vector<double> us;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (read[i] != Clock::time_point{}) {
      us.push_back(std::chrono::duration<double, std::micro>(read[i] - sent[i]).count());
    }
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Reads frames on a thread of its own while `send` runs, stamping when each
// frame (numbered in header bytes 8-11) became readable, and measures the
// CPU time of the receive task named `task`. `close` ends the reading.
Figures MeasureReceive(const std::string& task, int frames, const std::function<Bytes()>& read_header,
                       const std::function<std::vector<Clock::time_point>()>& send,
                       const std::function<void()>& close) {
  std::vector<Clock::time_point> read(static_cast<size_t>(frames));
  std::atomic<int> frames_read{0};
  std::thread reader([&] {
    try {
      for (;;) {
        const Bytes h = read_header();
        const uint32_t f = h[8] | h[9] << 8 | h[10] << 16 | uint32_t(h[11]) << 24;
        if (f < read.size()) read[f] = Clock::now();
        if (++frames_read == frames) return;
      }
    } catch (const std::exception&) {
    }
  });
  const double cpu_before = ThreadCpuSeconds(task);
  const auto sent = send();
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (frames_read < frames && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu = ThreadCpuSeconds(task) - cpu_before;
  close();
  reader.join();
  Figures f;
  f.frames_read = frames_read;
  f.mb_per_core_second = static_cast<double>(frames_read) * kFrameBytes / 1e6 / cpu;
  Latencies(f, sent, read);
  return f;
}

// The CS2 connection to a simulated camera on loopback.
Figures RunCs2(const std::vector<Datagram>& datagrams, int frames, double bits_per_second = 0) {
  CamSimCs2::Options options;
  options.port = 0;
  CamSimCs2 camera(options);
  auto conn = provider::mihome::miss::cs2::Dial("127.0.0.1:" + std::to_string(camera.port()), "udp");
  return MeasureReceive(
      "cs2-receive", frames,
      [&] {
        const auto record = conn->ReadPacket();
        return Bytes(record.header().begin(), record.header().end());
      },
      [&] {
        return SendAll(
            datagrams, frames, [&](const Bytes& d) { camera.Send(d); },
            [&](uint16_t seq) { return camera.AckCount(3, seq) > 0; }, bits_per_second);
      },
      [&] { conn->Close(); });
}

// The baseline: read each datagram, send a 10-byte acknowledgement back, no
// more. Its latency is to reading a frame's completing datagram.
Figures RunBareLoop(const std::vector<Datagram>& datagrams, int frames, double bits_per_second = 0) {
  auto bound = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::pair{fd, a};
  };
  auto [loop_fd, loop_addr] = bound();
  auto [send_fd, send_addr] = bound();
  std::vector<std::atomic<uint8_t>> acks(65536);
  Completion read(datagrams, frames);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytes{0};
  double cpu = 0;
  std::thread loop([&] {
    const double before = ThisThreadCpuSeconds();
    uint8_t buf[1200];
    while (!stop) {
      pollfd p{loop_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(loop_fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 8 || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      const uint16_t seq = static_cast<uint16_t>(buf[6] << 8 | buf[7]);
      const uint8_t ack[10] = {0xF1, 0xD1, 0, 6, 0xD1, 3, 0, 1, buf[6], buf[7]};
      sendto(loop_fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), len);
      bytes += static_cast<uint64_t>(n - 8);
      read.Mark(seq, Clock::now());  // fewer than 65536 datagrams: the number is the index
    }
    cpu = ThisThreadCpuSeconds() - before;
  });
  std::thread ack_reader([&] {
    uint8_t buf[64];
    while (!stop) {
      pollfd p{send_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (recv(send_fd, buf, sizeof buf, MSG_DONTWAIT) == 10) acks[static_cast<uint16_t>(buf[8] << 8 | buf[9])] = 1;
    }
  });
  const auto sent = SendAll(
      datagrams, frames,
      [&, fd = send_fd, to = loop_addr](const Bytes& d) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      },
      [&](uint16_t seq) { return acks[seq] != 0; }, bits_per_second);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  loop.join();
  ack_reader.join();
  close(loop_fd);
  close(send_fd);
  Figures f;
  const auto& times = read.times();
  f.frames_read = static_cast<int>(std::count_if(times.begin(), times.end(), [](auto t) { return t != Clock::time_point{}; }));
  f.mb_per_core_second = static_cast<double>(bytes) / 1e6 / cpu;
  Latencies(f, sent, times);
  return f;
}

// The TUTK connection to a simulated version-25 camera on loopback: each
// frame as chunks of at most kPiece bytes. TUTK has no flow control for
// frames, so the sender pauses briefly every kWindow chunks.
Figures RunTutk(int frames) {
  testkit::CamSimTutk::Options options;
  options.port = 0;
  options.lookup_port = 0;
  testkit::CamSimTutk camera(options);
  std::vector<Bytes> chunks;
  std::vector<size_t> last_chunk;
  uint16_t number = 0;
  for (int f = 0; f < frames; ++f) {
    Bytes header(32, 0);
    for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<uint8_t>(f >> (8 * i));
    for (auto& c : testkit::CamSimTutk::Chunks25(number, header, Bytes(kFrameBytes, static_cast<uint8_t>(f)), kPiece - 56)) {
      chunks.push_back(std::move(c));
      ++number;
    }
    last_chunk.push_back(chunks.size() - 1);
  }
  auto conn = tutk::Dial("127.0.0.1:" + std::to_string(camera.active_port()), "BENCHUID000000000000", "admin", "pw");
  conn->SetDeadline(0);
  std::vector<Bytes> datagrams;
  for (const auto& c : chunks) datagrams.push_back(testkit::CamSimTutk::Scramble(camera.SessionData(0, c)));
  return MeasureReceive(
      "tutk-receive", frames, [&] { return conn->ReadPacket().header; },
      [&] {
        std::vector<Clock::time_point> sent(static_cast<size_t>(frames));
        size_t next_frame = 0;
        for (size_t i = 0; i < datagrams.size(); ++i) {
          if (i % kWindow == kWindow - 1) std::this_thread::sleep_for(std::chrono::microseconds(300));
          camera.SendRaw(datagrams[i]);
          if (next_frame < last_chunk.size() && last_chunk[next_frame] == i) sent[next_frame++] = Clock::now();
        }
        return sent;
      },
      [&] { conn->Close(); });
}

// --- The MISS media path ---

namespace miss = provider::mihome::miss;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An H.264 access unit of about `size` bytes in Annex B form: SPS, PPS and
// an IDR slice for the first, one plain slice for the others; the slice
// bytes never form a start code.
Bytes AccessUnit(size_t size, bool key) {
  static const Bytes kParams = {0,    0,    0,    1, 0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0,
                                0x47, 0xfe, 0xc8, 0, 0,    0,    1,    0x68, 0xce, 0x38, 0x80};
  Bytes au = key ? kParams : Bytes{};
  for (uint8_t b : {0, 0, 0, 1}) au.push_back(b);
  au.push_back(key ? 0x65 : 0x41);
  au.resize(std::max(au.size(), size), 0x5A);
  return au;
}

struct PathFigures {
  double path_mb_per_core = 0;
  double chacha_mb_per_core = 0;
  int frames = 0;
};

// Records encrypted with a fixed key run through the media path to a frame tap.
PathFigures RunMediaPath(size_t unit, int frames) {
  const Bytes key(32, 0x33);
  std::vector<std::pair<std::array<uint8_t, 32>, Bytes>> records;
  for (int f = 0; f < frames; ++f) {
    const Bytes au = AccessUnit(unit, f == 0);
    const Bytes sealed = xiaomi::crypto::Encode(au, key);
    auto header = miss::MediaHeader(uint32_t(sealed.size()), miss::kCodecH264, 1'700'000'000'000 + f * 40);
    header[8] = uint8_t(f), header[9] = uint8_t(f >> 8);
    records.emplace_back(header, sealed);
  }
  live::Codec codec = live::Codec::Named("H264");
  codec.clock_rate = 90000;
  codec.payload_type = live::Codec::kWholeAccessUnits;
  const live::Media media{"video", live::Direction::kRecvOnly, {codec}};
  auto receiver = std::make_shared<live::Receiver>(media, codec);
  std::atomic<int> delivered{0};
  auto tap = live::NewFrameTap([&](live::Frame) {
    ++delivered;
    delivered.notify_all();
  });
  tap->AddTrack(live::Media{"video", live::Direction::kSendOnly, {codec}}, codec, receiver);

  PathFigures out;
  uint64_t bytes = 0;
  const double cpu0 = ProcessCpuSeconds();
  uint32_t audio_clock = 0;
  for (int f = 0; f < frames; ++f) {
    // Keeps the tap's queue from overflowing, as a camera's pace would.
    for (int d = delivered.load(); f - d > 200; d = delivered.load()) delivered.wait(d);
    miss::MediaFault fault;
    auto p = miss::DecodeMedia(records[size_t(f)].first, records[size_t(f)].second, key, fault);
    bytes += p->payload.size();
    auto rtp = miss::ToRtp(std::move(*p), audio_clock);
    rtp->packet.payload_type = codec.payload_type;
    receiver->Input(rtp->packet);
  }
  for (int d = delivered.load(); d < frames; d = delivered.load()) delivered.wait(d);
  const double cpu = ProcessCpuSeconds() - cpu0;
  tap->Stop();
  out.frames = delivered;
  out.path_mb_per_core = double(bytes) / 1e6 / cpu;

  const double c0 = ThisThreadCpuSeconds();
  uint64_t chacha = 0;
  for (const auto& [header, sealed] : records) {
    chacha += xiaomi::crypto::DecodeNonce(std::span(sealed).subspan(8), std::span(sealed).first(8), key).size();
  }
  out.chacha_mb_per_core = double(chacha) / 1e6 / (ThisThreadCpuSeconds() - c0);
  return out;
}

struct LatencyFigures {
  double p50_us = 0, p99_us = 0;
  int frames = 0;
};

LatencyFigures Percentiles(std::vector<double> us) {
  LatencyFigures f;
  f.frames = int(us.size());
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

std::string MissUrl(const testkit::CamSimMiss& camera, uint16_t port, const xiaomi::crypto::KeyPair& keys) {
  return "xiaomi://127.0.0.1:" + std::to_string(port) + "?vendor=cs2&model=bench.camera&transport=udp&audio=0" +
         "&device_public=" + camera.public_key_hex() + "&client_public=" + base::HexEncode(keys.public_key) +
         "&client_private=" + base::HexEncode(keys.private_key.bytes()) + "&sign=bench";
}

// Frames of `unit` bytes from the simulator over CS2 on loopback, each sent
// once the last has been acknowledged; `miss_path` reads them through a
// live::Stream on the MISS producer to a frame hub subscriber, otherwise the
// CS2 connection alone is read. Latency from the send starting to the read.
LatencyFigures RunMissLatency(bool miss_path, size_t unit, int frames) {
  CamSimCs2::Options options;
  options.port = 0;
  CamSimCs2 cs2(options);
  testkit::CamSimMiss camera(cs2, {});
  const auto keys = xiaomi::crypto::GenerateKey();
  const int64_t t0 = 1'700'000'000'000;
  std::vector<Clock::time_point> sent(size_t(frames) + 1), got(size_t(frames) + 1);
  std::mutex mu;
  auto stamp = [&](uint32_t n) {
    std::lock_guard lock(mu);
    if (n < got.size() && got[n] == Clock::time_point{}) got[n] = Clock::now();
  };
  std::shared_ptr<live::Stream> stream;
  std::unique_ptr<miss::cs2::Conn> raw;
  std::thread reader;
  std::function<void()> first;
  if (miss_path) {
    const std::string url = MissUrl(camera, cs2.port(), keys);
    stream = live::Stream::New([url](std::stop_token stop) {
      miss::ClientOptions o;
      o.stop = stop;
      return std::shared_ptr<live::Producer>(miss::Producer::Dial(url, o));
    });
    auto sub = std::async(std::launch::async, [&] {
      return stream->Subscribe([&](const live::Frame& f) { stamp(uint32_t((f.timestamp - uint32_t(t0 * 90)) / 3600)); },
                               false);
    });
    while (!camera.media_started()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sent[0] = Clock::now();
    camera.SendMedia(miss::kCodecH264, 0, 0, t0, AccessUnit(unit, true));
    sub.get();
  } else {
    raw = miss::cs2::Dial("127.0.0.1:" + std::to_string(cs2.port()), "udp");
    reader = std::thread([&] {
      try {
        for (;;) {
          const auto r = raw->ReadPacket();
          const auto h = r.header();
          stamp(uint32_t(h[8] | h[9] << 8));
        }
      } catch (const std::exception&) {
      }
    });
    sent[0] = Clock::now();
    camera.SendMedia(miss::kCodecH264, 0, 0, t0, AccessUnit(unit, true));
  }
  for (int f = 1; f <= frames; ++f) {
    sent[size_t(f)] = Clock::now();
    camera.SendMedia(miss::kCodecH264, uint32_t(f), 0, t0 + f * 40, AccessUnit(unit, false));
  }
  const auto limit = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (got.back() != Clock::time_point{} || Clock::now() > limit) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (stream) stream->Close();
  if (raw) raw->Close();
  if (reader.joinable()) reader.join();
  std::vector<double> us;
  std::lock_guard lock(mu);
  for (size_t i = 1; i < got.size(); ++i) {
    if (got[i] != Clock::time_point{})
      us.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
  }
  return Percentiles(us);
}

void MissFigures() {
  for (size_t unit : {size_t(2) << 10, size_t(200) << 10}) {
    const int frames = unit < 10000 ? 20000 : 1000;
    const PathFigures f = RunMediaPath(unit, frames);
    std::printf(
        "miss media path, %3zu KB units: %8.1f MB/s per core (goal >= 300); ChaCha20 alone %8.1f MB/s per "
        "core; %d/%d frames at the tap\n",
        unit >> 10, f.path_mb_per_core, f.chacha_mb_per_core, f.frames, frames);
  }
  const int frames = 500;
  const size_t unit = 20 << 10;
  const LatencyFigures bare = RunMissLatency(false, unit, frames);
  const LatencyFigures full = RunMissLatency(true, unit, frames);
  std::printf(
      "%zu KB frames over cs2 on loopback: cs2 read p50 %.1f us, p99 %.1f us (%d/%d); to a frame hub "
      "subscriber p50 %.1f us, p99 %.1f us (%d/%d)\n",
      unit >> 10, bare.p50_us, bare.p99_us, bare.frames, frames, full.p50_us, full.p99_us, full.frames, frames);
  std::printf("miss added latency per frame: p50 %.1f us, p99 %.1f us (goal p99 < 2000 us)\n",
              full.p50_us - bare.p50_us, full.p99_us - bare.p99_us);
}

// The legacy frame path on 30 KB H.265 access units, encrypted whole (most
// signed models) and in gwagl01's blocks: MB/s of frames per core of the
// reading thread.
struct LegacyFigures {
  double whole_mb_per_core_second = 0;
  double blocks_mb_per_core_second = 0;
};

LegacyFigures RunLegacy(int frames) {
  const Bytes key(32, 0x5a);
  Bytes au{0, 0, 0, 1, 0x26, 0x01};
  au.resize(kFrameBytes, 0x5c);
  const Bytes whole = testkit::CamSimTutk::EncryptMessage(au, key, {1, 2, 3, 4, 5, 6, 7, 8});
  const Bytes blocks =
      testkit::CamSimTutk::EncryptBlocks(au, key, {1, 2, 3, 4, 5, 6, 7, 8}, 0, static_cast<uint32_t>(au.size()));
  auto run = [&](const char* model, const Bytes& payload) {
    xiaomi::legacy::PacketMaker maker;
    size_t sink = 0;
    const double before = ThisThreadCpuSeconds();
    for (int f = 0; f < frames; ++f) {
      auto plain = xiaomi::legacy::DecryptPayload(model, xiaomi::legacy::frame_codec::kH265, payload, key);
      auto out = maker.Make(xiaomi::legacy::frame_codec::kH265, std::move(plain), static_cast<uint32_t>(f));
      sink += out ? out->packet.payload.size() : 0;
    }
    const double cpu = ThisThreadCpuSeconds() - before;
    if (sink == 0) std::printf("legacy: no packets\n");
    return static_cast<double>(frames) * kFrameBytes / 1e6 / cpu;
  };
  return {run("chuangmi.camera.v2", whole), run("lumi.camera.gwagl01", blocks)};
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Fewer than 65536 datagrams, so sequence numbers name stream positions.
  const int frames = std::min(argc > 1 ? std::stoi(argv[1]) : 1500, 2000);
  const auto datagrams = MakeDatagrams(frames, 1);
  std::printf("%d frames of %zu KB in %zu datagrams (5%% reordered, 5%% duplicated)\n", frames, kFrameBytes / 1024,
              datagrams.size());
  const Figures bare = RunBareLoop(datagrams, frames);
  const Figures cs2 = RunCs2(datagrams, frames);
  std::printf("bare read-and-ack loop: %8.1f MB/s per core, frame latency p50 %6.1f us, p99 %6.1f us\n",
              bare.mb_per_core_second, bare.p50_us, bare.p99_us);
  std::printf("cs2 receive task:       %8.1f MB/s per core, frame latency p50 %6.1f us, p99 %6.1f us, %d/%d frames\n",
              cs2.mb_per_core_second, cs2.p50_us, cs2.p99_us, cs2.frames_read, frames);
  std::printf("cs2 / bare loop: %.2fx (goal >= 0.5x); added latency p50 %.1f us, p99 %.1f us (goal p99 < 1000 us)\n",
              cs2.mb_per_core_second / bare.mb_per_core_second, cs2.p50_us - bare.p50_us, cs2.p99_us - bare.p99_us);
  const Figures tutk_f = RunTutk(frames);
  std::printf("tutk receive task:      %8.1f MB/s per core, frame latency p50 %6.1f us, p99 %6.1f us, %d/%d frames\n",
              tutk_f.mb_per_core_second, tutk_f.p50_us, tutk_f.p99_us, tutk_f.frames_read, frames);
  std::printf("tutk / bare loop: %.2fx (goal >= 0.5x); added latency p50 %.1f us, p99 %.1f us (goal p99 < 1000 us)\n",
              tutk_f.mb_per_core_second / bare.mb_per_core_second, tutk_f.p50_us - bare.p50_us,
              tutk_f.p99_us - bare.p99_us);
  const LegacyFigures legacy = RunLegacy(frames);
  std::printf("legacy frame path:      %8.1f MB/s per core encrypted whole, %8.1f MB/s per core in gwagl01 blocks "
              "(%.1fx and %.1fx the tutk receive task)\n",
              legacy.whole_mb_per_core_second, legacy.blocks_mb_per_core_second,
              legacy.whole_mb_per_core_second / tutk_f.mb_per_core_second,
              legacy.blocks_mb_per_core_second / tutk_f.mb_per_core_second);
  const int paced_frames = 100;  // about 3 s at 8 Mbit/s
  const auto paced_datagrams = MakeDatagrams(paced_frames, 2);
  const Figures paced_bare = RunBareLoop(paced_datagrams, paced_frames, 8e6);
  const Figures paced = RunCs2(paced_datagrams, paced_frames, 8e6);
  std::printf("paced at 8 Mbit/s: cs2 %d/%d frames, %d lost; frame latency p50 %.1f us, p99 %.1f us "
              "(bare loop p50 %.1f us, p99 %.1f us)\n",
              paced.frames_read, paced_frames, paced_frames - paced.frames_read, paced.p50_us, paced.p99_us,
              paced_bare.p50_us, paced_bare.p99_us);
  MissFigures();
  return 0;
}
