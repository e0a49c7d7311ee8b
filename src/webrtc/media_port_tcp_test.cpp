#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "webrtc/loopback_testing.h"
#include "webrtc/media_port.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {
namespace {

// Takes every connection that checks in, and remembers its path.
class Routed : public MediaPortClient {
 public:
  bool Authenticates(const StunMessage&) override { return true; }
  void OnPacket(const IceTuple& tuple, std::span<const uint8_t>) override {
    std::lock_guard lock(mu_);
    tuple_ = tuple;
    cv_.notify_all();
  }
  void OnTick(int64_t) override {}
  std::optional<IceTuple> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return tuple_.has_value(); });
    return tuple_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<IceTuple> tuple_;
};

// A viewer on ICE-TCP: a loopback connection to the port's listener with a
// small receive buffer, so a large batch cannot go out in one write.
struct TcpViewer {
  explicit TcpViewer(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~TcpViewer() { close(fd); }

  void Check() {
    auto check = StunBuilder(StunMethod::kBinding, StunClass::kRequest, NewStunTransactionId())
                     .AddText(stun_attr::kUsername, "hub:viewer")
                     .Finish();
    std::vector<uint8_t> framed(2);
    Put16(framed.data(), static_cast<uint16_t>(check.size()));
    framed.insert(framed.end(), check.begin(), check.end());
    ASSERT_EQ(send(fd, framed.data(), framed.size(), 0), ssize_t(framed.size()));
  }
  bool Readable(int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) > 0;
  }
  // Exactly `n` bytes, waiting up to 5 s for each read; empty on a stall.
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t got = 0; got < n;) {
      if (!Readable(5000)) return {};
      ssize_t r = recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return {};
      got += size_t(r);
    }
    return out;
  }
  // One RFC 4571 frame's packet; empty on a stall.
  std::vector<uint8_t> Frame() {
    auto length = Read(2);
    return length.empty() ? length : Read(Get16(length.data()));
  }

  int fd;
  bool connected;
};

// Packet `i` of a case: its number, then a filler byte, in sizes that vary.
std::vector<uint8_t> Packet(uint32_t i, size_t size) {
  std::vector<uint8_t> p(size - i % 7, static_cast<uint8_t>(i * 31));
  Put32(p.data(), i);
  return p;
}

TEST(MediaPortTcpTest, AScopesPacketsLeaveTogetherAtItsEndWholeAndInOrder) {
  MediaPortOptions options = testing::LoopbackPortOptions();
  options.tcp = true;
  MediaPort port(std::move(options));
  auto routed = std::make_shared<Routed>();
  port.Register("hub", routed);
  TcpViewer viewer(port.port());
  ASSERT_TRUE(viewer.connected);
  viewer.Check();
  std::optional<IceTuple> tuple = routed->Wait();
  ASSERT_TRUE(tuple);
  ASSERT_EQ(tuple->local.protocol, IceProtocol::kTcp);

  struct Case {
    const char* name;
    uint32_t packets;
    size_t size;
    bool held;  // all wait for the scope's end (under the 1 MiB a gather holds)
  };
  const Case cases[] = {
      {"a frame's packets", 40, 1200, true},
      // 3 MB: far more than the socket takes at once, so writes are
      // partial and the rest follows; the gather leaves in 1 MiB parts.
      {"more than one write takes", 2500, 1200, false},
      {"one packet", 1, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MediaPort::SendBatchScope scope;
      for (uint32_t i = 0; i < c.packets; ++i) port.Send(*tuple, Packet(i, c.size));
      if (c.held) {
        EXPECT_FALSE(viewer.Readable(100)) << "nothing leaves before the scope ends";
      }
    }
    for (uint32_t i = 0; i < c.packets; ++i) {
      std::vector<uint8_t> got = viewer.Frame();
      ASSERT_EQ(got, Packet(i, c.size)) << "packet " << i;
    }
    EXPECT_FALSE(viewer.Readable(0));
  }
  port.Send(*tuple, Packet(7, 300));  // no scope: at once
  EXPECT_EQ(viewer.Frame(), Packet(7, 300));
}

}  // namespace
}  // namespace tavrel::webrtc
