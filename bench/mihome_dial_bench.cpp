// Dial to first frame through the Mi Home provider: from a new stream's
// first subscriber to the first frame at the frame hub, with the camera
// keys fetched from the fake Mi Home cloud (signed, encrypted, over TLS on
// loopback) and MISS over CS2 to the camera simulator in a network
// namespace. Beside it in the same run, the same dial without the cloud: a
// stream whose dial is the MISS producer on a ready URL. Prints p50 and p95
// of both; the goal is under 500 ms. Needs root.
// Usage: bench_mihome_dial [rounds, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "live/stream.h"
#include "platform/dataprotect.h"
#include "provider/mihome/miss/producer.h"
#include "provider/mihome/provider.h"
#include "testkit/camsim_miss.h"
#include "testkit/fake_mihome.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "testkit/test_ca.h"
#include "xiaomi/crypto/crypto.h"
#include "xiaomi/dial.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

constexpr char kCameraIp[] = "10.235.0.1";
constexpr char kHubIp[] = "10.235.0.2";
constexpr char kSpoofIp[] = "10.235.0.3";

struct Camera {
  std::unique_ptr<testkit::CamSimCs2> cs2;
  std::unique_ptr<testkit::CamSimMiss> miss;
};

// Milliseconds from the first subscriber to the first frame; the camera
// sends its first keyframe once asked for media.
double FirstFrameMs(testkit::CameraNet& net, const std::vector<std::vector<uint8_t>>& video,
                    const std::function<std::shared_ptr<live::Stream>(Camera&)>& make) {
  Camera cam;
  net.camera().Call([&] {
    testkit::CamSimCs2::Options o;
    o.ip = kCameraIp;
    cam.cs2 = std::make_unique<testkit::CamSimCs2>(o);
    cam.miss = std::make_unique<testkit::CamSimMiss>(*cam.cs2, testkit::CamSimMiss::Options{});
  });
  auto stream = make(cam);
  std::promise<Clock::time_point> first;
  std::atomic<bool> got{false};
  const auto start = Clock::now();
  std::jthread sender([&](std::stop_token stop) {
    while (!stop.stop_requested() && !cam.miss->media_started())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (size_t i = 0; i < video.size() && !stop.stop_requested(); ++i)
      cam.miss->SendMedia(4, uint32_t(i), 0, 1'700'000'000'000 + int64_t(i) * 40, video[i]);
  });
  stream->Subscribe(
      [&](const live::Frame&) {
        if (!got.exchange(true)) first.set_value(Clock::now());
      },
      false);
  auto f = first.get_future();
  const bool ok = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const double ms = ok ? std::chrono::duration<double, std::milli>(f.get() - start).count() : -1;
  sender.request_stop();
  sender.join();
  stream->Close();
  return ms;
}

void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-44s p50 %7.1f ms  p95 %7.1f ms  (n=%zu)\n", what, v[v.size() / 2], v[v.size() * 95 / 100], v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!testkit::HaveRoot()) {
    std::fprintf(stderr, "needs root for network namespaces\n");
    return 1;
  }
  testkit::TempDir dir;
  testkit::TestCa ca;
  testkit::FakeMiHome fake(ca);
  const std::string ca_file = testkit::WritePem(dir.path(), "ca.pem", ca.CertPem()).string();
  testkit::CameraNet net(kCameraIp, kHubIp, kSpoofIp);
  const auto video = testkit::CamSimMiss::EncodeVideo(false, 5);

  provider::mihome::Options o;
  o.client.account = {.account_base = fake.AccountBase(), .ca_file = ca_file};
  o.client.region_bases = fake.ApiBases();
  o.client.api_base = o.client.region_bases.at("cn");
  o.client.dial = [&](const std::string& url, const xiaomi::DialOptions& options) {
    std::shared_ptr<live::Producer> p;
    net.hub().Call([&] { p = xiaomi::Dial(url, options); });
    return p;
  };
  provider::mihome::Provider prov(std::move(o));
  fake.SetAccount("u@example.com", "pw", "1001");
  prov.SignIn({{"username", "u@example.com"}, {"password", "pw"}});

  std::vector<double> with_cloud, bare;
  for (int r = 0; r < rounds; ++r) {
    with_cloud.push_back(FirstFrameMs(net, video, [&](Camera& cam) {
      testkit::FakeMiDevice d;
      d.did = "d" + std::to_string(r);
      d.model = "chuangmi.camera.ipc019";
      d.localip = kCameraIp;
      d.public_key = cam.miss->public_key_hex();
      d.sign = "c2lnbg==";
      fake.AddDevice(d);
      provider::Camera c;
      c.did = d.did;
      c.model = d.model;
      c.ip = kCameraIp;
      c.region = "cn";
      return prov.Stream(c, {.quality = "", .channel = 0, .no_audio = true});
    }));
    bare.push_back(FirstFrameMs(net, video, [&](Camera& cam) {
      const auto keys = xiaomi::crypto::GenerateKey();
      const std::string url =
          std::string("xiaomi://") + kCameraIp +
          "?audio=0&did=1&model=chuangmi.camera.ipc019&vendor=cs2&device_public=" + cam.miss->public_key_hex() +
          "&client_public=" + base::HexEncode(keys.public_key) +
          "&client_private=" + base::HexEncode(keys.private_key.bytes()) + "&sign=c2lnbg%3D%3D";
      return live::Stream::New([&net, url](std::stop_token stop) {
        std::shared_ptr<live::Producer> p;
        net.hub().Call([&] { p = xiaomi::Dial(url, {.stop = stop, .tutk_password = ""}); });
        return p;
      });
    }));
  }
  for (double v : with_cloud)
    if (v < 0) std::printf("a dial did not reach its first frame in 10 s\n");
  Report("provider dial (cloud keys + MISS/CS2)", with_cloud);
  Report("bare MISS/CS2 dial on a ready URL (peer)", bare);
  return 0;
}
