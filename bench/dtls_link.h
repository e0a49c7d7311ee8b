// An in-process data channel for the benchmarks: the hub's SCTP over DTLS
// 1.2 to a viewer's SCTP that decrypts, acknowledges and counts what
// arrives on threads of its own, as a viewer over a network would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sctp_pipe.h"
#include "webrtc/data_channel.h"
#include "webrtc/data_channel_open.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/sctp_transport.h"

namespace tavrel::bench {

using Bytes = std::vector<uint8_t>;

inline webrtc::DtlsFingerprint FingerprintOf(const webrtc::DtlsCertificate& c) {
  return *webrtc::DtlsFingerprint::Parse(c.fingerprint());
}


// One viewer: hub SCTP → hub DTLS (on the sender's thread) → pipe → viewer
// DTLS → viewer SCTP, and back.
class DtlsLink {
 public:
  explicit DtlsLink(const std::string& label)
      : hub_cert_(webrtc::DtlsCertificate::Generate()),
        viewer_cert_(webrtc::DtlsCertificate::Generate()),
        hub_dtls_(hub_cert_, webrtc::DtlsRole::kServer, {FingerprintOf(*viewer_cert_)},
                  [this](std::span<const uint8_t> d) { Out(to_viewer_, handshake_to_viewer_, d); }),
        viewer_dtls_(viewer_cert_, webrtc::DtlsRole::kClient, {FingerprintOf(*hub_cert_)},
                     [this](std::span<const uint8_t> d) { Out(to_hub_, handshake_to_hub_, d); }),
        to_viewer_([this](const Bytes& p) {
          if (stalled.load()) return;  // the viewer's network lost it
          std::vector<Bytes> app;
          {
            std::lock_guard lock(viewer_mu_);
            viewer_dtls_.Receive(p, 0, app);
          }
          for (auto& a : app) viewer_sctp_->HandleDtlsData(a);
        }),
        to_hub_([this](const Bytes& p) {
          std::vector<Bytes> app;
          {
            std::lock_guard lock(hub_mu_);
            hub_dtls_.Receive(p, 0, app);
          }
          for (auto& a : app) hub_sctp_->HandleDtlsData(a);
        }) {
    Handshake();
    hub_sctp_ = webrtc::SctpTransport::Create(
        [this](std::span<const uint8_t> p) {
          std::lock_guard lock(hub_mu_);  // the transport's lock in the product
          hub_dtls_.Send(p);
        },
        [this](std::shared_ptr<webrtc::DataChannel> ch) {
          std::lock_guard lock(ch_mu_);
          channel_ = ch;
          ch_cv_.notify_all();
        });
    viewer_sctp_ = std::make_unique<webrtc::SctpAssociation>(
        [this](std::span<const uint8_t> p) {
          std::lock_guard lock(viewer_mu_);
          viewer_dtls_.Send(p);
        },
        viewer_);
    to_viewer_.Start();
    to_hub_.Start();
    {
      std::unique_lock lock(viewer_.mu);
      viewer_.cv.wait(lock, [&] { return viewer_.up; });
    }
    webrtc::DataChannelOpen open;
    open.label = label;
    viewer_sctp_->Send(1, webrtc::kPpidControl, {}, webrtc::SerializeDataChannelOpen(open));
    std::unique_lock lock(ch_mu_);
    ch_cv_.wait(lock, [&] { return channel_ != nullptr; });
  }
  ~DtlsLink() {
    to_hub_.Stop();
    to_viewer_.Stop();
    channel_.reset();
    viewer_sctp_.reset();
    hub_sctp_.reset();
  }
  const std::shared_ptr<webrtc::DataChannel>& channel() { return channel_; }
  size_t received() {
    std::lock_guard lock(viewer_.mu);
    return viewer_.bytes;
  }
  // Waits until the hub's buffer is at most `bytes`.
  void DrainTo(size_t bytes) {
    while (channel_->BufferedAmount() > bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  std::atomic<bool> stalled{false};

 private:
  void Out(Pipe& pipe, std::deque<Bytes>& handshake, std::span<const uint8_t> d) {
    if (connected_) return pipe.Send(d);
    handshake.emplace_back(d.begin(), d.end());
  }
  void Handshake() {
    std::vector<Bytes> app;
    viewer_dtls_.Start(0);
    for (int i = 0; i < 50 && (!handshake_to_hub_.empty() || !handshake_to_viewer_.empty()); ++i) {
      while (!handshake_to_hub_.empty()) {
        auto d = std::move(handshake_to_hub_.front());
        handshake_to_hub_.pop_front();
        hub_dtls_.Receive(d, 0, app);
      }
      while (!handshake_to_viewer_.empty()) {
        auto d = std::move(handshake_to_viewer_.front());
        handshake_to_viewer_.pop_front();
        viewer_dtls_.Receive(d, 0, app);
      }
    }
    connected_ = true;
  }

  std::shared_ptr<const webrtc::DtlsCertificate> hub_cert_, viewer_cert_;
  std::mutex hub_mu_, viewer_mu_;
  webrtc::DtlsTransport hub_dtls_, viewer_dtls_;
  std::deque<Bytes> handshake_to_hub_, handshake_to_viewer_;
  std::atomic<bool> connected_{false};
  Pipe to_viewer_, to_hub_;
  CountingListener viewer_;
  std::shared_ptr<webrtc::SctpTransport> hub_sctp_;
  std::unique_ptr<webrtc::SctpAssociation> viewer_sctp_;
  std::mutex ch_mu_;
  std::condition_variable ch_cv_;
  std::shared_ptr<webrtc::DataChannel> channel_;
};

}  // namespace tavrel::bench
