// The provider end to end: a manual camera added through the provider, its
// stream dialled into the frame hub from a real RTSP server in a network
// namespace, with a wrong password and a server that stops and comes back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "live/stream.h"
#include "provider/rtsp/provider.h"
#include "provider/rtsp/test_peer.h"
#include "store/store.h"
#include "testkit/error_text.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"

namespace tavrel::provider::rtsp {
namespace {

class ProviderPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<testing::CameraNet>(78);
    db_ = store::Store::Open(dir_.path());
    Options o;
    o.store = db_.get();
    provider_ = std::make_unique<Provider>(std::move(o));
  }

  testing::RtspServer Server(std::vector<std::string> extra) { return net_->Rtsp(std::move(extra)); }

  provider::Camera AddCamera(const std::string& url) {
    provider::Connection c;
    c.name = "Hall";
    c.url = url;
    return provider_->Add(c);
  }

  testkit::Netns& hub() { return net_->hub; }
  std::unique_ptr<testing::CameraNet> net_;
  testkit::TempDir dir_;
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<Provider> provider_;
};

// Counts the frames a subscriber receives; waits are hang guards only.
struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0, keyframes = 0;
  std::string codec;
  bool annexb = true;
  uint32_t last_ts = 0;
  bool ts_moved = false;

  live::FrameSubscriber Fn() {
    return [this](const live::Frame& f) {
      std::lock_guard lock(mu);
      ++count;
      keyframes += f.keyframe;
      codec = f.codec;
      const auto& d = *f.data;
      annexb = annexb && d.size() > 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
      if (count > 1 && f.timestamp != last_ts) ts_moved = true;
      last_ts = f.timestamp;
      cv.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    const int target = count + n;
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= target && keyframes > 0; });
  }
};

TEST_F(ProviderPeer, FrameHubDeliversFramesOfBothCodecs) {
  for (const std::string codec : {"h264", "h265"}) {
    auto server = Server({"--codec", codec, "--user", "admin", "--password", "pw"});
    const provider::Camera cam = AddCamera("rtsp://admin:pw@10.78.0.2/cam");
    hub().Call([&] {
      auto stream = provider_->Stream(cam, provider::StreamOptions{"main"});
      Frames frames;
      auto sub = stream->Subscribe(frames.Fn(), false);
      EXPECT_TRUE(frames.WaitFor(10));
      sub.unsubscribe();
      stream->Close();
      std::lock_guard lock(frames.mu);
      EXPECT_EQ(frames.codec, codec == "h264" ? "H264" : "H265");
      EXPECT_TRUE(frames.annexb);
      EXPECT_TRUE(frames.ts_moved);
    });
    provider_->Remove(cam.did);
  }
}

TEST_F(ProviderPeer, WrongPasswordIsTheClientsErrorWithoutTheSecret) {
  auto server = Server({"--user", "admin", "--password", "right"});
  const provider::Camera cam = AddCamera("rtsp://admin:wrong-secret@10.78.0.2/cam");
  hub().Call([&] {
    auto stream = provider_->Stream(cam, provider::StreamOptions{"main"});
    Frames frames;
    const std::string err = testkit::ErrorText([&] { stream->Subscribe(frames.Fn(), false); });
    EXPECT_NE(err.find("401"), std::string::npos) << err;
    EXPECT_NE(err.find("user/pass"), std::string::npos) << err;
    EXPECT_EQ(err.find("wrong-secret"), std::string::npos) << err;
    EXPECT_EQ(stream->Status().last_error.find("wrong-secret"), std::string::npos);
    stream->Close();
  });
}

TEST_F(ProviderPeer, ReconnectsWhenTheServerComesBack) {
  auto server = Server({});
  const provider::Camera cam = AddCamera("rtsp://10.78.0.2/cam");
  hub().Call([&] {
    auto stream = provider_->Stream(cam, provider::StreamOptions{"main"});
    Frames frames;
    auto sub = stream->Subscribe(frames.Fn(), false);
    ASSERT_TRUE(frames.WaitFor(5));
    server.child->Kill();
    auto again = Server({});
    EXPECT_TRUE(frames.WaitFor(5));  // frames flow again through a new connection
    EXPECT_TRUE(testkit::WaitUntil([&] { return stream->Status().reconnects >= 1; }));
    sub.unsubscribe();
    stream->Close();
  });
}

}  // namespace
}  // namespace tavrel::provider::rtsp
