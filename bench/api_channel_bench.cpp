// A 10 MiB reply over a session's "api" data channel, in binary frames and
// in base64 text parts, beside the same reply from the HTTPS API listener
// fetched by curl, in one run. The channel is the product's (ApiChannel on
// our SCTP over DTLS 1.2) to an in-process viewer that decrypts,
// acknowledges and counts on threads of its own; each figure is the
// median of five fetches, from the request to the last byte received
// (curl: from its pre-transfer mark to the end). Goal: binary at least
// half the listener's rate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "dtls_link.h"
#include "httpserver/listener.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "testkit/certs.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/remote/api_channel.h"
#include "worker/remote/api_frame.h"
#include "worker/remote/data_channel_link.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

constexpr size_t kReply = 10 << 20;
constexpr int kRuns = 5;

// The reply both sides serve, written as a handler streams a file.
httpserver::RouteTable Routes() {
  return {{"GET", "/v1/status",
           [](httpserver::ResponseWriter& w, httpserver::Request&) {
             w.Header().Set("Content-Type", "application/octet-stream");
             const std::string piece(64 << 10, 'r');
             for (size_t n = 0; n < kReply; n += piece.size()) w.Write(piece);
           },
           0}};
}

// Counts the bytes the channel hands to the data channel.
class CountingLink final : public worker::ApiLink {
 public:
  explicit CountingLink(std::unique_ptr<worker::ApiLink> inner) : inner_(std::move(inner)) {}
  bool SendText(std::string_view text) override {
    sent += text.size();
    return inner_->SendText(text);
  }
  bool SendBinary(std::span<const uint8_t> data) override {
    sent += data.size();
    return inner_->SendBinary(data);
  }
  size_t BufferedAmount() const override { return inner_->BufferedAmount(); }
  void Close() override { inner_->Close(); }
  std::atomic<size_t> sent{0};

 private:
  std::unique_ptr<worker::ApiLink> inner_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ChannelMBps(bool binary) {
  httpserver::Mux mux(httpserver::MuxOptions{.listener = "api-channel", .quiet = {"GET /v1/status"}}, Routes());
  worker::OwnerKeys owner;
  worker::BodyBudget hub(32 << 20);
  worker::ApiChannelDeps deps;
  deps.mux = &mux;
  deps.owner = &owner;
  deps.worker_id = "0123456789abcdef0123456789abcdef";
  deps.clock = &base::SystemClock();
  deps.hub_budget = &hub;
  deps.start = [](std::function<void(std::stop_token)> fn) { fn(std::stop_token{}); };
  std::vector<double> rates;
  for (int i = 0; i < kRuns; ++i) {
    bench::DtlsLink link("api");
    auto counting = std::make_unique<CountingLink>(std::make_unique<worker::DataChannelLink>(link.channel()));
    CountingLink* count = counting.get();
    auto channel = worker::ApiChannel::New(deps, std::move(counting), {nullptr, true, {}}, nullptr);
    const std::string request =
        json::Dump(json::Json{{"id", "big"}, {"method", "GET"}, {"path", "/v1/status"}, {"binary", binary}});
    const size_t before = link.received();
    const auto t0 = Clock::now();
    channel->OnMessage(base::AsBytes(request), false);
    while (link.received() - before < count->sent.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    rates.push_back(double(kReply) / s / 1e6);
  }
  return Median(rates);
}

// The same bytes as bare 16 KiB binary messages on the data channel, kept
// at most 256 KiB queued with a tight wait: what the link itself carries.
double BareMBps() {
  std::vector<double> rates;
  const std::vector<uint8_t> message(worker::kApiFrameMax, 'r');
  for (int i = 0; i < kRuns; ++i) {
    bench::DtlsLink link("api");
    const size_t before = link.received();
    const auto t0 = Clock::now();
    size_t sent = 0;
    for (; sent < kReply; sent += message.size()) {
      while (link.channel()->BufferedAmount() > 262'144) std::this_thread::sleep_for(std::chrono::microseconds(50));
      link.channel()->SendBinary(message);
    }
    while (link.received() - before < sent) std::this_thread::sleep_for(std::chrono::microseconds(100));
    rates.push_back(double(sent) / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6);
  }
  return Median(rates);
}

double ListenerMBps(const testkit::Cert& cert) {
  httpserver::Listener listener = httpserver::Listen("127.0.0.1:0", false);
  const int port = listener.Port();
  httpserver::ServerOptions options;
  options.tls = httpserver::TlsOptions{cert.cert_pem, cert.key_pem, {}};
  auto server = std::make_shared<httpserver::Server>(
      std::make_shared<httpserver::Mux>(httpserver::MuxOptions{.listener = "api", .quiet = {"GET /v1/status"}},
                                        Routes()),
      options);
  std::jthread serving([&] { server->Serve(std::move(listener)); });
  std::vector<double> rates;
  for (int i = 0; i < kRuns; ++i) {
    auto r = testkit::Run({"curl", "-sk", "-o", "/dev/null", "-w", "%{time_pretransfer} %{time_total} %{size_download}",
                           "https://127.0.0.1:" + std::to_string(port) + "/v1/status"});
    double pre = 0, total = 0, size = 0;
    if (std::sscanf(r.out.c_str(), "%lf %lf %lf", &pre, &total, &size) != 3 || size != double(kReply)) {
      std::fprintf(stderr, "curl failed: %s\n", r.out.c_str());
      continue;
    }
    rates.push_back(size / (total - pre) / 1e6);
  }
  server->Close();
  return rates.empty() ? 0 : Median(rates);
}

}  // namespace

int main() {
  testkit::TempDir dir;
  auto cert = testkit::MakeCert(dir.path(), "hub", "ec");
  const double listener = ListenerMBps(cert);
  const double binary = ChannelMBps(true);
  const double text = ChannelMBps(false);
  const double bare = BareMBps();
  std::printf("10 MiB reply, median of %d\n", kRuns);
  std::printf("%-28s %10s %10s\n", "path", "MB/s", "x listener");
  std::printf("%-28s %10.1f %10.2f\n", "api listener (curl, TLS)", listener, 1.0);
  std::printf("%-28s %10.1f %10.2f\n", "api channel, binary frames", binary, listener > 0 ? binary / listener : 0);
  std::printf("%-28s %10.1f %10.2f\n", "api channel, text parts", text, listener > 0 ? text / listener : 0);
  std::printf("%-28s %10.1f %10.2f\n", "bare data channel (16 KiB)", bare, listener > 0 ? bare / listener : 0);
  const bool met = listener > 0 && binary >= 0.5 * listener;
  std::printf("goal binary >= 0.5x listener: %s\n", met ? "met" : "NOT met");
  return 0;
}
