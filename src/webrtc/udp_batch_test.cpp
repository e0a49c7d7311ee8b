#include "webrtc/udp_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "webrtc/loopback_testing.h"
#include "webrtc/media_port.h"
#include "webrtc/udp_receiver_testing.h"

namespace tavrel::webrtc {
namespace {

using testing::Receiver;

// The fake system calls record how often they were called.
int calls = 0;
int Real(int fd, mmsghdr* m, unsigned n, int flags) {
  ++calls;
  return ::sendmmsg(fd, m, n, flags);
}
int TwoAtATime(int fd, mmsghdr* m, unsigned n, int flags) {
  ++calls;
  return ::sendmmsg(fd, m, std::min(n, 2u), flags);
}
// Refuses datagram 5 the way a full buffer does: sends those before it,
// then fails the call that starts with it.
int RefusesFive(int fd, mmsghdr* m, unsigned n, int flags) {
  ++calls;
  unsigned k = 0;
  while (k < n && static_cast<uint8_t*>(m[k].msg_hdr.msg_iov[0].iov_base)[0] != 5) ++k;
  if (k == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::sendmmsg(fd, m, k, flags);
}
int Missing(int, mmsghdr*, unsigned, int) {
  ++calls;
  errno = ENOSYS;
  return -1;
}

TEST(UdpBatchTest, SendsEverythingOnceWhateverTheKernelTakesPerCall) {
  struct Case {
    const char* name;
    UdpBatch::SendManyFn fn;
    int datagrams;
    std::vector<int> lost;
    int max_calls;
  };
  const Case cases[] = {
      {"whole batches", Real, 150, {}, 3},  // 64 + 64 + 22
      {"short results", TwoAtATime, 10, {}, 5},
      {"a refused datagram is dropped, the rest go", RefusesFive, 10, {5}, 3},
      {"no sendmmsg: one sendmsg each", Missing, 10, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver a, b;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    calls = 0;
    {
      UdpBatch batch(c.fn);
      for (int i = 0; i < c.datagrams; ++i) {
        Receiver& to = i % 2 ? b : a;  // viewers on one socket share the batch
        std::vector<uint8_t> d(1200, static_cast<uint8_t>(i));
        batch.Add(nullptr, fd, reinterpret_cast<sockaddr*>(&to.addr), sizeof(to.addr), d);
      }
    }  // the destructor sends the rest
    std::vector<int> want_a, want_b;
    for (int i = 0; i < c.datagrams; ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      (i % 2 ? want_b : want_a).push_back(i % 256);
    }
    EXPECT_EQ(a.Drain(want_a.size()), want_a);
    EXPECT_EQ(b.Drain(want_b.size()), want_b);
    EXPECT_LE(calls, c.max_calls);
    EXPECT_GT(calls, 0);
    close(fd);
  }
}

// What each system call was given: per message, its datagrams and the
// segment size it asked the kernel to cut at (0 for a lone datagram).
struct Shape {
  size_t datagrams;
  uint16_t segment;
  bool operator==(const Shape&) const = default;
};
std::vector<Shape> shapes;
uint16_t SegmentOf(const msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t v;
      std::memcpy(&v, CMSG_DATA(c), sizeof(v));
      return v;
    }
  }
  return 0;
}
int Recording(int fd, mmsghdr* m, unsigned n, int flags) {
  int sent = ::sendmmsg(fd, m, n, flags);
  for (int i = 0; i < sent; ++i) shapes.push_back({m[i].msg_hdr.msg_iovlen, SegmentOf(m[i].msg_hdr)});
  return sent;
}
// A device without checksum offload: segmented messages fail with EIO.
int NoOffload(int fd, mmsghdr* m, unsigned n, int flags) {
  if (m[0].msg_hdr.msg_controllen > 0) {
    errno = EIO;
    return -1;
  }
  unsigned k = 1;
  while (k < n && m[k].msg_hdr.msg_controllen == 0) ++k;
  return Recording(fd, m, k, flags);
}

// A full socket buffer on the first call, then the kernel's answers.
int full_once = 0;
int FullOnce(int fd, mmsghdr* m, unsigned n, int flags) {
  if (full_once++ == 0) {
    errno = EAGAIN;
    return -1;
  }
  return Recording(fd, m, n, flags);
}

TEST(UdpBatchTest, CutsRunsOfEqualDatagramsToOneViewerIntoSegments) {
  if (!UdpBatch::KernelOffersGso()) GTEST_SKIP() << "this kernel has no UDP_SEGMENT";
  struct Datagrams {
    char to;  // 'a' or 'b'
    size_t size;
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Datagrams> sent;
    std::vector<Shape> messages;
    UdpBatch::SendManyFn fn = Recording;
    bool gso = true;
    int lost = 0;  // the first datagrams, all to a, dropped
  };
  const Case cases[] = {
      {"a run to one viewer", {{'a', 1200, 5}}, {{5, 1200}}},
      {"a shorter datagram ends the run", {{'a', 1200, 2}, {'a', 500, 1}, {'a', 1200, 1}}, {{3, 1200}, {1, 0}}},
      {"a longer datagram starts a new one", {{'a', 500, 1}, {'a', 1200, 2}}, {{1, 0}, {2, 1200}}},
      {"viewers in turn", {{'a', 1200, 3}, {'b', 1200, 3}}, {{3, 1200}, {3, 1200}}},
      {"viewers interleaved", {{'a', 1200, 1}, {'b', 1200, 1}, {'a', 1200, 1}}, {{1, 0}, {1, 0}, {1, 0}}},
      {"at most 64 segments", {{'a', 600, 70}}, {{64, 600}, {6, 600}}},
      {"at most 65000 bytes", {{'a', 1200, 60}}, {{54, 1200}, {6, 1200}}},
      {"datagrams over the MTU go alone", {{'a', 1450, 2}}, {{1, 0}, {1, 0}}},
      {"no GSO", {{'a', 1200, 3}}, {{1, 0}, {1, 0}, {1, 0}}, Recording, false},
      {"a device refusing segments", {{'a', 1200, 3}, {'b', 1200, 1}}, {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, NoOffload},
      {"a full buffer drops one run", {{'a', 1200, 3}, {'b', 1200, 2}}, {{2, 1200}}, FullOnce, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver a, b;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    shapes.clear();
    full_once = 0;
    std::vector<int> want_a, want_b;
    std::vector<size_t> sizes_a;
    UdpBatch batch(c.fn, c.gso);
    int i = 0;
    for (const Datagrams& d : c.sent) {
      Receiver& to = d.to == 'a' ? a : b;
      for (int k = 0; k < d.count; ++k, ++i) {
        batch.Add(nullptr, fd, reinterpret_cast<sockaddr*>(&to.addr), sizeof(to.addr),
                  std::vector<uint8_t>(d.size, static_cast<uint8_t>(i)));
        if (i < c.lost) continue;
        (d.to == 'a' ? want_a : want_b).push_back(i);
        if (d.to == 'a') sizes_a.push_back(d.size);
      }
    }
    batch.Flush();
    EXPECT_EQ(shapes, c.messages);
    // The kernel cut the runs back into the datagrams given.
    EXPECT_EQ(a.Drain(want_a.size()), want_a);
    EXPECT_EQ(a.sizes, sizes_a);
    EXPECT_EQ(b.Drain(want_b.size()), want_b);
    EXPECT_EQ(batch.gso(), c.gso && c.fn != NoOffload);
    close(fd);
  }
}

TEST(UdpBatchTest, KeepsOrderAcrossSocketsAndOversizedDatagrams) {
  Receiver r;
  int fd1 = socket(AF_INET, SOCK_DGRAM, 0), fd2 = socket(AF_INET, SOCK_DGRAM, 0);
  auto to = reinterpret_cast<sockaddr*>(&r.addr);
  calls = 0;
  UdpBatch batch(Real);
  batch.Add(nullptr, fd1, to, sizeof(r.addr), std::vector<uint8_t>(100, 1));
  batch.Add(nullptr, fd2, to, sizeof(r.addr), std::vector<uint8_t>(100, 2));  // sends datagram 1 first
  EXPECT_EQ(calls, 1);
  batch.Add(nullptr, fd2, to, sizeof(r.addr), std::vector<uint8_t>(UdpBatch::kMaxDatagram + 1, 3));
  EXPECT_EQ(batch.size(), 0u);  // queued ones went first, the big one at once
  batch.Add(nullptr, fd2, to, sizeof(r.addr), std::vector<uint8_t>(100, 4));
  EXPECT_EQ(r.Drain(3), (std::vector<int>{1, 2, 3}));
  batch.Flush();
  EXPECT_EQ(r.Drain(1), (std::vector<int>{4}));
  close(fd1);
  close(fd2);
}

TEST(UdpBatchTest, LentRoomLeavesWhatIsCommittedInOrderAndSkipsWhatIsNot) {
  Receiver r;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto to = reinterpret_cast<sockaddr*>(&r.addr);
  calls = 0;
  UdpBatch batch(Real);
  // 120 queued: a room of 16 does not fit, so they leave first.
  for (int i = 0; i < 120; ++i) batch.Add(nullptr, fd, to, sizeof(r.addr), std::vector<uint8_t>(100, uint8_t(i)));
  auto room = batch.Reserve(nullptr, fd, to, sizeof(r.addr), 16);
  ASSERT_EQ(room.size(), 16u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.Drain(120).size(), 120u);
  r.sizes.clear();
  std::vector<size_t> sizes(16);
  for (size_t i = 0; i < 16; ++i) {
    ASSERT_EQ(room[i].size(), UdpBatch::kMaxDatagram);
    std::memset(room[i].data(), 200 + int(i), 300);
    sizes[i] = i % 5 == 1 ? 0 : 300;  // 1, 6 and 11 are left unsent
  }
  batch.Commit(sizes);
  batch.Add(nullptr, fd, to, sizeof(r.addr), std::vector<uint8_t>(300, 250));
  batch.Flush();
  std::vector<int> want;
  for (int i = 0; i < 16; ++i) {
    if (i % 5 != 1) want.push_back(200 + i);
  }
  want.push_back(250);
  EXPECT_EQ(r.Drain(want.size()), want);
  EXPECT_EQ(r.sizes, std::vector<size_t>(want.size(), 300));
  close(fd);
}

TEST(MediaPortBatchTest, DatagramsInAScopeLeaveWhenTheOutermostScopeEnds) {
  Receiver r;
  MediaPort port(testing::LoopbackPortOptions());
  auto local = port.UdpLocal(port.Addrs().at(0));
  ASSERT_TRUE(local);
  IceTuple tuple{*local, *TransportAddress::Parse("127.0.0.1", ntohs(r.addr.sin_port))};
  {
    MediaPort::SendBatchScope outer;
    {
      MediaPort::SendBatchScope inner;
      port.Send(tuple, std::vector<uint8_t>(100, 1));
    }
    port.Send(tuple, std::vector<uint8_t>(100, 2));
    EXPECT_EQ(r.Drain(0), std::vector<int>{});
  }
  EXPECT_EQ(r.Drain(2), (std::vector<int>{1, 2}));
  port.Send(tuple, std::vector<uint8_t>(100, 3));  // no scope: at once
  EXPECT_EQ(r.Drain(1), (std::vector<int>{3}));
  EXPECT_TRUE(port.Reserve(tuple, 1).empty()) << "no room is lent outside a scope";
  {
    MediaPort::SendBatchScope scope;
    IceTuple gone = tuple;
    gone.local.id += 100;
    EXPECT_TRUE(port.Reserve(gone, 1).empty()) << "nor for a socket the port does not have";
    auto room = port.Reserve(tuple, 2);
    ASSERT_EQ(room.size(), 2u);
    room[0][0] = 4;
    room[1][0] = 5;
    const size_t sizes[] = {100, 100};
    port.Commit(sizes);
    EXPECT_EQ(r.Drain(0), std::vector<int>{});
  }
  EXPECT_EQ(r.Drain(2), (std::vector<int>{4, 5}));
}

}  // namespace
}  // namespace tavrel::webrtc
