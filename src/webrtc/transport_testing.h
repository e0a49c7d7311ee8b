// Test-only helpers shared by the transport's real-peer tests: a listener
// that records what the transport reports, and a data-channel-only answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/netns.h"
#include "webrtc/media_port.h"
#include "webrtc/sdp_answer.h"
#include "webrtc/transport_listener.h"
#include "webrtc/transport_webrtc.h"

namespace tavrel::webrtc::testing {

class RecordingListener : public TransportListener {
 public:
  void OnTransportState(TransportState state) override {
    std::lock_guard lock(mu_);
    states_.push_back(state);
    cv_.notify_all();
  }
  void OnRtp(std::span<const uint8_t>) override {}
  void OnRtcp(std::span<const uint8_t>) override {}
  void OnSctp(std::span<const uint8_t>) override {
    std::lock_guard lock(mu_);
    ++sctp_;
    cv_.notify_all();
  }
  void OnGatheringComplete() override {
    std::lock_guard lock(mu_);
    gathered_ = true;
    cv_.notify_all();
  }

  // Hang guards only: the waits end as soon as the event is seen.
  bool WaitForState(TransportState state, std::chrono::seconds limit = std::chrono::seconds(45)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto s : states_) {
        if (s == state) return true;
      }
      return false;
    });
  }
  bool WaitForSctp(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sctp_ > 0; });
  }
  bool WaitForGathering(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return gathered_; });
  }
  bool Saw(TransportState state) {
    std::lock_guard lock(mu_);
    for (auto s : states_) {
      if (s == state) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TransportState> states_;
  int sctp_ = 0;
  bool gathered_ = false;
};

// The hub and a viewer on two hosts: network namespaces joined by a veth
// pair, the hub at kHubAddress. The media port lives in the hub's
// namespace on a free port.
class TwoHosts {
 public:
  static constexpr char kHubAddress[] = "10.99.0.1";
  static constexpr char kViewerAddress[] = "10.99.0.2";

  // `srtp_profiles`: what the hub's port offers (empty: its default).
  explicit TwoHosts(std::vector<SrtpProfile> srtp_profiles = {})
      : hub(testkit::UniqueName("tvh")), viewer(testkit::UniqueName("tvv")) {
    testkit::Link(hub, "th0", std::string(kHubAddress) + "/30", viewer, "tv0",
                  std::string(kViewerAddress) + "/30");
    hub.Exec(std::string("ip route add default via ") + kViewerAddress);
    viewer.Exec(std::string("ip route add default via ") + kHubAddress);
    hub.Call([&] {
      MediaPortOptions o;
      o.port = 0;
      auto address = *TransportAddress::Parse(kHubAddress, 0);
      o.addresses = [address] { return std::vector<TransportAddress>{address}; };
      o.srtp_profiles = std::move(srtp_profiles);
      port = std::make_unique<MediaPort>(o);
    });
  }

  testkit::Netns hub;
  testkit::Netns viewer;
  std::unique_ptr<MediaPort> port;
};

// python3-aiortc, a WebRTC stack written apart from ours, offering a data
// channel from a namespace (testdata/aiortc_offerer.py); offer and answer
// travel through files in `dir`.
class AiortcOfferer {
 public:
  AiortcOfferer(const testkit::Netns& ns, const std::filesystem::path& dir)
      : dir_(dir),
        process_(ns, {"/usr/bin/python3", std::string(TAVREL_TESTDATA) + "/aiortc_offerer.py", dir.string()},
                 (dir / "aiortc.log").string()) {}

  // Waits for the offer; empty when none came.
  std::string Offer() {
    testkit::WaitUntil([&] { return std::filesystem::exists(dir_ / "offer.sdp"); }, std::chrono::seconds(30));
    std::ifstream in(dir_ / "offer.sdp");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Answer(const std::string& sdp) {
    std::ofstream(dir_ / "answer.tmp") << sdp;
    std::filesystem::rename(dir_ / "answer.tmp", dir_ / "answer.sdp");
  }
  std::string Log() const { return process_.Log(); }

 private:
  std::filesystem::path dir_;
  testkit::Process process_;
};

// Headless Chromium opening `url` with a fresh profile under `dir`.
// Inside these namespaces Chromium gathers no candidates at all when it
// hides them behind .local names (no mDNS), so it shows plain ones; the
// fake devices give getUserMedia a microphone.
// Browser pages put this script where they hold "@NEGOTIATE@": negotiate(pc)
// offers once gathering completes (or after 10 s), posts the offer to
// /offer (or the path given) and applies the answer the test's page server
// returns;
// restartWhenAsked() waits until /restart answers "yes", restarts ICE and
// reports "restarted <state> video" (or "no video") through the page's
// report() once pictures still decode.
inline std::string WithNegotiate(std::string page) {
  static constexpr char kScript[] = R"(async function negotiate(pc, path = '/offer') {
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 10000);
  });
  const answer = await (await fetch(path, {method: 'POST', body: pc.localDescription.sdp})).text();
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
}
async function restartWhenAsked() {
  while ((await (await fetch('/restart', {method: 'POST'})).text()) !== 'yes') {
    await new Promise((done) => setTimeout(done, 200));
  }
  const decoded = async () => {
    let n = 0;
    (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') n += r.framesDecoded || 0; });
    return n;
  };
  pc.restartIce();
  await negotiate(pc);
  const before = await decoded();
  await new Promise((done) => setTimeout(done, 1500));
  report('restarted ' + pc.connectionState + ' ' + ((await decoded()) > before ? 'video' : 'no video'));
})";
  const size_t at = page.find("@NEGOTIATE@");
  if (at != std::string::npos) page.replace(at, 11, kScript);
  return page;
}

inline std::vector<std::string> ChromiumArgs(const std::filesystem::path& dir, const std::string& url) {
  return {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--user-data-dir=" + (dir / "profile").string(), "--disable-features=WebRtcHideLocalIpsWithMdns",
          "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
          "--autoplay-policy=no-user-gesture-required", url};
}

// The offer without its candidates, as when they are .local names the hub
// cannot resolve: the hub must learn the viewer's address from its checks.
inline std::string StripCandidates(std::string offer) {
  for (size_t at; (at = offer.find("a=candidate:")) != std::string::npos;) {
    offer.erase(at, offer.find('\n', at) + 1 - at);
  }
  return offer;
}

// Accepts the offer's data-channel m-lines and rejects everything else.
inline std::string DataChannelAnswer(const SdpSession& offer, const WebRtcTransport& transport) {
  std::vector<AnswerMedia> media;
  for (const auto& m : offer.media) {
    AnswerMedia a;
    if (m.kind == "application" && m.proto == "DTLS/SCTP") {
      // The older form (RFC 8841 drafts) that some stacks still offer.
      a.accept = true;
      a.formats = m.formats;
      a.attributes.Add("sctpmap", m.formats.empty() ? "5000" : m.formats[0] + " webrtc-datachannel 65535");
    } else if (m.kind == "application") {
      a.accept = true;
      a.formats = {"webrtc-datachannel"};
      a.attributes.Add("sctp-port", "5000");
      a.attributes.Add("max-message-size", "262144");
    }
    media.push_back(std::move(a));
  }
  return WriteAnswer(offer, transport.AnswerParameters(), media);
}

}  // namespace tavrel::webrtc::testing
