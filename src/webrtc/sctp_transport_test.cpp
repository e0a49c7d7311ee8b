#include "webrtc/sctp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/data_channel_open.h"

namespace tavrel::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Waits for a condition another thread brings about; the time-out only
// guards against a hang.
template <typename F>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, F done) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, 20s, done);
}

// One direction of the in-memory link: packets are delivered on a thread
// of its own, as a network would, never inside the sender's call.
class Link {
 public:
  explicit Link(std::function<void(const Bytes&)> deliver) : deliver_(std::move(deliver)) {}
  ~Link() { Stop(); }
  // Stops delivering and drops whatever is sent from now on.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    thread_.request_stop();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Starts delivering; packets sent before wait until both ends exist.
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // Holds packets back until Resume, as a stalled path would.
  void Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  void Send(std::span<const uint8_t> p) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.emplace_back(p.begin(), p.end());
    if (tamper_) tamper_(queue_.back());
    cv_.notify_all();
  }
  // Lets `f` change packets on their way, as a faulty path would.
  void Tamper(std::function<void(Bytes&)> f) {
    std::lock_guard lock(mu_);
    tamper_ = std::move(f);
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty() && !paused_; });
      while (!queue_.empty() && !paused_ && !stop.stop_requested()) {
        Bytes p = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        deliver_(p);
        lock.lock();
      }
    }
  }
  std::function<void(const Bytes&)> deliver_;
  std::function<void(Bytes&)> tamper_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Bytes> queue_;
  bool stopped_ = false;
  bool paused_ = false;
  std::jthread thread_;
};

// The viewer's end, written for the test: it opens channels the way a
// browser does and records what arrives.
struct Viewer : SctpListener {
  std::mutex mu;
  std::condition_variable cv;
  bool up = false, lost = false;
  std::map<uint16_t, bool> acked;
  std::vector<std::pair<uint16_t, Bytes>> messages;  // stream, data (text and binary)
  std::vector<uint32_t> ppids;
  std::vector<uint16_t> resets_in, resets_out;
  SctpAssociation* assoc = nullptr;

  void OnSctpUp() override { Note([&] { up = true; }); }
  void OnSctpLost() override { Note([&] { lost = true; }); }
  void OnSctpMessage(uint16_t s, uint32_t ppid, std::vector<uint8_t> data) override {
    Note([&] {
      if (ppid == kPpidControl && data.size() == 1 && data[0] == kDcepAck) {
        acked[s] = true;
      } else {
        messages.emplace_back(s, std::move(data));
        ppids.push_back(ppid);
      }
    });
  }
  void OnSctpStreamReset(uint16_t s, bool incoming) override {
    if (incoming) {
      assoc->ResetStream(s);  // as browsers do: close our side too
      Note([&] { resets_in.push_back(s); });
    } else {
      Note([&] { resets_out.push_back(s); });
    }
  }
  void OnSctpWritable() override {}
  template <typename F>
  void Note(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

// What the hub's side saw.
struct HubSide {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::pair<std::string, Bytes>> messages;  // label, data
  std::vector<bool> binary;
  std::vector<std::string> events;  // "open:<label>", "close:<label>"
};

class SctpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    to_viewer_ = std::make_unique<Link>([this](const Bytes& p) { viewer_assoc_->HandleDtlsData(p); });
    to_hub_ = std::make_unique<Link>([this](const Bytes& p) { hub_->HandleDtlsData(p); });
    hub_ = SctpTransport::Create([this](std::span<const uint8_t> p) { to_viewer_->Send(p); },
                                 [this](std::shared_ptr<DataChannel> ch) { OnChannel(ch); });
    viewer_assoc_ = std::make_unique<SctpAssociation>([this](std::span<const uint8_t> p) { to_hub_->Send(p); },
                                                      viewer_);
    viewer_.assoc = viewer_assoc_.get();
    hub_->SetRemoteMaxMessage(kSctpMaxMessage);
    to_viewer_->Start();
    to_hub_->Start();
    ASSERT_TRUE(WaitUntil(viewer_.mu, viewer_.cv, [&] { return viewer_.up; }));
  }

  void TearDown() override {
    // Stop the links first so no delivery runs into a half-destroyed end.
    to_hub_->Stop();
    to_viewer_->Stop();
    viewer_assoc_.reset();
    hub_.reset();
  }

  void OnChannel(std::shared_ptr<DataChannel> ch) {
    std::string label = ch->label();
    ch->OnOpen([this, label] { Hub([&] { hub_seen_.events.push_back("open:" + label); }); });
    ch->OnClose([this, label] { Hub([&] { hub_seen_.events.push_back("close:" + label); }); });
    ch->OnMessage([this, label](std::span<const uint8_t> d, bool bin) {
      Hub([&] {
        hub_seen_.messages.emplace_back(label, Bytes(d.begin(), d.end()));
        hub_seen_.binary.push_back(bin);
      });
    });
    Hub([&] { hub_seen_.channels.push_back(ch); });
  }
  template <typename F>
  void Hub(F f) {
    std::lock_guard lock(hub_seen_.mu);
    f();
    hub_seen_.cv.notify_all();
  }

  std::shared_ptr<DataChannel> Open(uint16_t stream, DataChannelOpen params) {
    size_t before;
    {
      std::lock_guard lock(hub_seen_.mu);
      before = hub_seen_.channels.size();
    }
    EXPECT_EQ(viewer_assoc_->Send(stream, kPpidControl, {}, SerializeDataChannelOpen(params)), SctpSendResult::kSent);
    EXPECT_TRUE(WaitUntil(hub_seen_.mu, hub_seen_.cv, [&] { return hub_seen_.channels.size() > before; }));
    EXPECT_TRUE(WaitUntil(viewer_.mu, viewer_.cv, [&] { return viewer_.acked[stream]; }));
    std::lock_guard lock(hub_seen_.mu);
    return hub_seen_.channels.back();
  }

  void ViewerSend(uint16_t stream, uint32_t ppid, const Bytes& data) {
    SctpSendResult r;
    // The viewer's own buffer may be full for a moment with big messages.
    while ((r = viewer_assoc_->Send(stream, ppid, {}, data)) == SctpSendResult::kWouldBlock) {
      std::this_thread::yield();
    }
    ASSERT_EQ(r, SctpSendResult::kSent);
  }

  HubSide hub_seen_;
  Viewer viewer_;
  std::shared_ptr<SctpTransport> hub_;
  std::unique_ptr<SctpAssociation> viewer_assoc_;
  std::unique_ptr<Link> to_viewer_, to_hub_;
};

DataChannelOpen Params(std::string label) {
  DataChannelOpen p;
  p.label = std::move(label);
  return p;
}

TEST_F(SctpTransportTest, AnnouncesTheViewersChannelWithItsParameters) {
  auto reliable = Open(1, Params("frames:cam1:hd"));
  EXPECT_EQ(reliable->label(), "frames:cam1:hd");
  EXPECT_EQ(reliable->id(), 1);
  EXPECT_TRUE(reliable->ordered());
  EXPECT_TRUE(reliable->reliable());
  EXPECT_TRUE(reliable->IsOpen());

  DataChannelOpen lossy = Params("talk:a");
  lossy.ordered = false;
  lossy.max_retransmits = 0;
  lossy.protocol = "opus";
  auto ch = Open(3, lossy);
  EXPECT_FALSE(ch->ordered());
  EXPECT_EQ(ch->max_retransmits(), 0);
  EXPECT_EQ(ch->max_packet_lifetime_ms(), -1);
  EXPECT_EQ(ch->protocol(), "opus");

  DataChannelOpen timed = Params("x");
  timed.max_packet_lifetime_ms = 150;
  EXPECT_EQ(Open(5, timed)->max_packet_lifetime_ms(), 150);

  std::lock_guard lock(hub_seen_.mu);
  EXPECT_EQ(hub_seen_.events.front(), "open:frames:cam1:hd");
}

TEST_F(SctpTransportTest, CarriesTextBinaryEmptyAndLargeMessagesBothWays) {
  auto ch = Open(1, Params("state"));
  Bytes big(256 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Bytes medium(64 * 1024, 0x5A);
  ViewerSend(1, kPpidText, Bytes{'h', 'i'});
  ViewerSend(1, kPpidBinary, medium);
  ViewerSend(1, kPpidBinary, big);
  ViewerSend(1, kPpidTextEmpty, Bytes{0});
  ASSERT_TRUE(WaitUntil(hub_seen_.mu, hub_seen_.cv, [&] { return hub_seen_.messages.size() == 4; }));
  {
    std::lock_guard lock(hub_seen_.mu);
    EXPECT_EQ(hub_seen_.messages[0].second, (Bytes{'h', 'i'}));
    EXPECT_FALSE(hub_seen_.binary[0]);
    EXPECT_EQ(hub_seen_.messages[1].second, medium);
    EXPECT_EQ(hub_seen_.messages[2].second, big);
    EXPECT_TRUE(hub_seen_.binary[2]);
    EXPECT_TRUE(hub_seen_.messages[3].second.empty());
    EXPECT_FALSE(hub_seen_.binary[3]);
  }

  ASSERT_TRUE(ch->SendText("hello"));
  ASSERT_TRUE(ch->SendBinary(medium));
  ASSERT_TRUE(ch->SendBinary(big));
  ASSERT_TRUE(ch->SendBinary({}));
  EXPECT_FALSE(ch->SendBinary(Bytes(kSctpMaxMessage + 1)));
  ASSERT_TRUE(WaitUntil(viewer_.mu, viewer_.cv, [&] { return viewer_.messages.size() == 4; }));
  std::lock_guard lock(viewer_.mu);
  EXPECT_EQ(viewer_.messages[0].second, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(viewer_.ppids[0], kPpidText);
  EXPECT_EQ(viewer_.messages[1].second, medium);
  EXPECT_EQ(viewer_.messages[2].second, big);
  EXPECT_EQ(viewer_.ppids[3], kPpidBinaryEmpty);
}

// A packet damaged on the way is dropped unseen, whichever end and byte:
// the message still arrives whole, sent again, never with the damage.
TEST_F(SctpTransportTest, ADamagedPacketIsDroppedAndTheMessageArrivesWhole) {
  auto ch = Open(1, Params("api"));
  Bytes message(16 * 1024);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 13 + 5);
  struct Case {
    const char* name;
    bool to_viewer;
    size_t at;  // from the packet's end: 1 is its last byte
  };
  const Case cases[] = {
      {"hub to viewer, payload", true, 1},
      {"hub to viewer, middle", true, 600},
      {"viewer to hub, payload", false, 1},
      {"viewer to hub, middle", false, 600},
  };
  size_t to_viewer = 0, to_hub = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> damaged{0};
    Link& link = c.to_viewer ? *to_viewer_ : *to_hub_;
    link.Tamper([&damaged, at = c.at](Bytes& p) {
      // Only a full DATA packet, once: the rest of the message goes on.
      if (p.size() < 1000 || damaged.exchange(1) != 0) return;
      p[p.size() - at] ^= 0x20;
    });
    if (c.to_viewer) {
      ASSERT_TRUE(ch->SendBinary(message));
      ASSERT_TRUE(WaitUntil(viewer_.mu, viewer_.cv, [&] { return viewer_.messages.size() == to_viewer + 1; }));
      std::lock_guard lock(viewer_.mu);
      EXPECT_EQ(viewer_.messages[to_viewer++].second, message);
    } else {
      ViewerSend(1, kPpidBinary, message);
      ASSERT_TRUE(WaitUntil(hub_seen_.mu, hub_seen_.cv, [&] { return hub_seen_.messages.size() == to_hub + 1; }));
      std::lock_guard lock(hub_seen_.mu);
      EXPECT_EQ(hub_seen_.messages[to_hub++].second, message);
    }
    link.Tamper(nullptr);
    EXPECT_EQ(damaged.load(), 1);
  }
}

TEST_F(SctpTransportTest, SmallMessageOvertakesAnotherChannelsBacklog) {
  auto frames = Open(1, Params("frames:cam1:hd"));
  auto state = Open(3, Params("state"));
  Bytes chunk(64 * 1024, 1);
  // Hold the viewer's acknowledgements back so the backlog cannot drain
  // before the state message is queued, however slow this machine is.
  to_hub_->Pause();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(frames->SendBinary(chunk));  // 1 MiB backlog
  // Both figures only shrink while usrsctp sends, so the association's,
  // read first, can be compared with the channel's, read after it.
  size_t association = hub_->Figures().buffered_amount;
  size_t backlog = frames->BufferedAmount();
  EXPECT_GT(backlog, 512u * 1024);
  EXPECT_GE(association, backlog);
  ASSERT_TRUE(state->SendText("{\"type\":\"slot\"}"));
  to_hub_->Resume();
  ASSERT_TRUE(WaitUntil(viewer_.mu, viewer_.cv, [&] { return viewer_.messages.size() == 17; }));
  size_t state_at = 0;
  {
    std::lock_guard lock(viewer_.mu);
    for (size_t i = 0; i < viewer_.messages.size(); ++i) {
      if (viewer_.messages[i].first == 3) state_at = i;
    }
  }
  // Only what was already inside the association's window came first.
  EXPECT_LT(state_at, 4u);
  // Once everything is acknowledged the buffered amount drains to zero
  // (checked until then; the deadline only guards against a hang).
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (frames->BufferedAmount() != 0 && std::chrono::steady_clock::now() < deadline) {
    hub_->Poll();
    std::this_thread::yield();
  }
  EXPECT_EQ(frames->BufferedAmount(), 0u);
  auto figures = hub_->Figures();
  EXPECT_GT(figures.bytes_sent, 1024u * 1024);
  EXPECT_GE(figures.srtt_ms, 0);
}

// A lone message that is sent and acknowledged at once (before the send
// call has returned, as on a fast link) leaves nothing counted behind: a
// buffered amount stuck above zero would read as an ever older queue.
TEST_F(SctpTransportTest, BufferedAmountReturnsToZeroAfterEveryLoneMessage) {
  auto frames = Open(1, Params("frames:cam1:hd"));
  Bytes message(2064, 7);
  for (size_t i = 1; i <= 2000; ++i) {
    ASSERT_TRUE(frames->SendBinary(message));
    ASSERT_TRUE(WaitUntil(viewer_.mu, viewer_.cv, [&] { return viewer_.messages.size() == i; }));
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (frames->BufferedAmount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(frames->BufferedAmount(), 0u) << "message " << i;
  }
}

TEST_F(SctpTransportTest, GracefulCloseSendsWhatWasQueuedThenResetsTheStream) {
  auto ch = Open(1, Params("frames:cam1:sd"));
  ASSERT_TRUE(ch->SendText("{\"type\":\"error\"}"));
  ch->Close();
  EXPECT_FALSE(ch->IsOpen());
  EXPECT_FALSE(ch->SendText("late"));
  ASSERT_TRUE(WaitUntil(viewer_.mu, viewer_.cv, [&] { return !viewer_.resets_in.empty(); }));
  {
    std::lock_guard lock(viewer_.mu);
    ASSERT_EQ(viewer_.messages.size(), 1u);
    EXPECT_EQ(viewer_.resets_in[0], 1);
  }
  ASSERT_TRUE(WaitUntil(hub_seen_.mu, hub_seen_.cv, [&] {
    return !hub_seen_.events.empty() && hub_seen_.events.back() == "close:frames:cam1:sd";
  }));
  // Once the viewer's side is reset too, the stream carries a new channel.
  ASSERT_TRUE(WaitUntil(viewer_.mu, viewer_.cv, [&] { return !viewer_.resets_out.empty(); }));
  EXPECT_EQ(Open(1, Params("again"))->label(), "again");
}

TEST_F(SctpTransportTest, ViewerClosingTheChannelClosesOurs) {
  auto ch = Open(1, Params("api"));
  viewer_assoc_->ResetStream(1);
  ASSERT_TRUE(WaitUntil(hub_seen_.mu, hub_seen_.cv, [&] {
    return !hub_seen_.events.empty() && hub_seen_.events.back() == "close:api";
  }));
  EXPECT_FALSE(ch->IsOpen());
  EXPECT_FALSE(ch->SendText("x"));
  EXPECT_EQ(ch->BufferedAmount(), 0u);
}

TEST_F(SctpTransportTest, MalformedOpenIsRefusedWithAStreamReset) {
  ViewerSend(7, kPpidControl, Bytes{kDcepOpen, 0x09, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'x'});  // unknown type
  ASSERT_TRUE(WaitUntil(viewer_.mu, viewer_.cv, [&] { return !viewer_.resets_in.empty(); }));
  ViewerSend(7, kPpidText, Bytes{'x'});  // data without a channel is dropped
  auto ch = Open(9, Params("state"));    // and the association carries on
  std::lock_guard lock(hub_seen_.mu);
  EXPECT_EQ(hub_seen_.channels.size(), 1u);
  EXPECT_TRUE(hub_seen_.messages.empty());
}

TEST_F(SctpTransportTest, LosingTheAssociationClosesEveryChannel) {
  auto a = Open(1, Params("a"));
  auto b = Open(3, Params("b"));
  to_viewer_->Stop();
  viewer_assoc_.reset();  // sends ABORT
  ASSERT_TRUE(WaitUntil(hub_seen_.mu, hub_seen_.cv, [&] { return hub_seen_.events.size() == 4; }));
  EXPECT_FALSE(a->IsOpen());
  EXPECT_FALSE(b->IsOpen());
  EXPECT_FALSE(hub_->connected());
}

}  // namespace
}  // namespace tavrel::webrtc
